#include <cerrno>
#include <cstdio>

#include <windows.h>

#include "files/file_handle.h"

namespace qrp::files {
namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

} // namespace

Result<FilePtr> OpenFile(const std::string& path, OpenMode mode) {
  // "N": not inherited by child processes.
  const wchar_t* flags = mode == OpenMode::Read ? L"rbN" : L"w+bN";
  errno = 0;
  FilePtr f(_wfopen(wide(path).c_str(), flags));
  if (!f) {
    return Fail(ErrnoError("open", path));
  }
  return f;
}

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(wide(utf8));
}

} // namespace qrp::files
