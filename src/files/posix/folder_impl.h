// What a Folder holds on POSIX, shared by the files that open folders (folder_posix.cpp,
// admin_folder_posix.cpp).
#pragma once

#include <string>

#include "base/posix/unique_fd.h"
#include "files/folder.h"

namespace qrp::files {

struct Folder::Impl {
  posix::UniqueFd fd;
  std::string path;
};

} // namespace qrp::files
