// Host queries on Windows: the DNS host name and the program's module path.
#include <windows.h>

#include <string>

#include "base/win/last_error.h"
#include "base/win/unicode.h"
#include "log/host_os.h"

namespace qrp::log {

Result<std::string> osHostname() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) {
    return Fail(win::LastError("GetComputerNameExW"));
  }
  return win::WideToUtf8(std::wstring_view(buf, size));
}

std::string osInvocationPath() {
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0 || n >= 32768) {
    return "";
  }
  return win::WideToUtf8(std::wstring_view(buf, n));
}

} // namespace qrp::log
