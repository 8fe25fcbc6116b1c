// The host path flavour on Windows: "\" separators, absolute paths from GetFullPathNameW.
#include <windows.h>

#include <string>

#include "base/path.h"
#include "base/win/last_error.h"
#include "base/win/unicode.h"

namespace qrp::path {

// Forwards the host-neutral names to the Windows rules; only Abs asks the system, for paths that
// WinIsAbs rejects, which include drive-relative "C:f" and rooted "\f".
std::string Clean(std::string_view path) {
  return WinClean(path);
}
std::string Join(std::initializer_list<std::string_view> elems) {
  return WinJoin(elems);
}
std::string Base(std::string_view path) {
  return WinBase(path);
}
std::string Dir(std::string_view path) {
  return WinDir(path);
}
bool IsAbs(std::string_view path) {
  return WinIsAbs(path);
}

Result<std::string> Abs(std::string_view path) {
  if (WinIsAbs(path)) {
    return WinClean(path);
  }
  // An empty path means the working directory.
  const std::wstring wide = win::Utf8ToWide(path.empty() ? std::string_view(".") : path);
  // With no buffer, the call returns the size needed, terminating null included, or 0 on failure.
  DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  while (true) {
    if (size == 0) {
      return Fail(win::LastError("GetFullPathName", std::string(path)));
    }
    std::wstring buf(size, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), size, buf.data(), nullptr);
    // On success the count leaves out the null, so it is below size; otherwise it is the larger
    // size needed and the loop tries again.
    if (got < size) {
      buf.resize(got);
      if (got == 0) {
        size = 0;
        continue;
      }
      return WinClean(win::WideToUtf8(buf));
    }
    size = got;
  }
}

} // namespace qrp::path
