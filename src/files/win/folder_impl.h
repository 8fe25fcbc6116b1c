// What a Folder holds on Windows, shared by the files that open folders (folder_win.cpp,
// admin_folder_win.cpp).
#pragma once

#include <string>

#include "base/win/scoped_handle.h"
#include "files/folder.h"

namespace qrp::files {

struct Folder::Impl {
  win::ScopedHandle handle;
  std::string path;
  std::wstring wide;
};

} // namespace qrp::files
