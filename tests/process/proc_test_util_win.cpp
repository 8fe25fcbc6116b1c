#include <windows.h>

#include <string>

#include "proc_test_util.h"

namespace qrp::process::testing {

bool ProcessGone(long pid, std::chrono::milliseconds timeout) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    return true;
  }
  const DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  CloseHandle(h);
  return rc == WAIT_OBJECT_0;
}

std::string SetEnvVar(const std::string& name, const std::string& value) {
  char old[32767];
  const DWORD n = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
  SetEnvironmentVariableA(name.c_str(), value.c_str());
  return std::string(old, n < sizeof old ? n : 0);
}

} // namespace qrp::process::testing
