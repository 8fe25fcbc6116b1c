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

} // namespace qrp::process::testing
