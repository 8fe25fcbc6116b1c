// Atomic replacement of a small file on Windows: a temporary file beside the target, flushed,
// then moved over the target with write-through.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "conda/cache/env_cache.h"

namespace qrp::conda {

ErrorPtr ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  const std::wstring wideTemp = win::Utf8ToWide(temp);
  const std::wstring widePath = win::Utf8ToWide(path);
  // FILE_FLAG_OPEN_REPARSE_POINT: a link left at the temporary name is replaced, never written
  // through.
  win::ScopedHandle file(::CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!file.IsValid()) {
    return win::LastError("open", temp);
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(file.Get(), bytes.data(), chunk, &written, nullptr)) {
      return win::LastError("write", temp);
    }
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.Get())) {
    return win::LastError("flush", temp);
  }
  file.Reset();
  if (!::MoveFileExW(wideTemp.c_str(), widePath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ErrorPtr err = win::LastError("rename", path);
    ::DeleteFileW(wideTemp.c_str());
    return err;
  }
  return nullptr;
}

} // namespace qrp::conda
