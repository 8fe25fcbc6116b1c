// Windows file reading with CreateFileW/ReadFile; the handle is closed on every path.
#include <windows.h>

#include <memory>
#include <system_error>
#include <type_traits>

#include "base/read_file.h"

namespace qrp {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

std::wstring toWide(const std::string& s) {
  if (s.empty()) {
    return {};
  }
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

ErrorPtr lastError(const char* op, const std::string& path) {
  return SystemError(op, path,
                     std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

} // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const std::wstring wide = toWide(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(lastError("open", path));
  }
  const UniqueHandle guard(h);
  std::string data;
  char buf[65536];
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      return Fail(lastError("read", path));
    }
    if (got == 0) {
      return data;
    }
    data.append(buf, got);
  }
}

} // namespace qrp
