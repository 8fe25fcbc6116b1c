// Atomic replacement of a small file on Windows: a temporary file beside the target, flushed,
// then moved over the target with write-through.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

#include "conda/env_cache.h"
#include "conda/install_fs.h"

namespace qrp::conda {

namespace {

std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

} // namespace

ErrorPtr ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  const std::wstring wideTemp = installfs::FsPath(temp).wstring();
  const std::wstring widePath = installfs::FsPath(path).wstring();
  // FILE_FLAG_OPEN_REPARSE_POINT: a link left at the temporary name is replaced, never written
  // through.
  UniqueHandle file(::CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return SystemError("open", temp, lastError());
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return SystemError("write", temp, lastError());
    }
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) {
    return SystemError("flush", temp, lastError());
  }
  file.reset();
  if (!::MoveFileExW(wideTemp.c_str(), widePath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ErrorPtr err = SystemError("rename", path, lastError());
    ::DeleteFileW(wideTemp.c_str());
    return err;
  }
  return nullptr;
}

} // namespace qrp::conda
