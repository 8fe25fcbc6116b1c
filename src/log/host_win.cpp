// Host queries on Windows: the DNS host name and the program's module path.
#include <windows.h>

#include <string>

#include "log/host_os.h"

namespace qrp::log {
namespace {

std::string toUTF8(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  }
  return out;
}

} // namespace

Result<std::string> osHostname() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) {
    return Fail(
        SystemError("GetComputerNameExW", "",
                    std::error_code(static_cast<int>(GetLastError()), std::system_category())));
  }
  return toUTF8(buf, static_cast<int>(size));
}

std::string osInvocationPath() {
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0 || n >= 32768) {
    return "";
  }
  return toUTF8(buf, static_cast<int>(n));
}

} // namespace qrp::log
