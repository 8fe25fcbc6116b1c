#include <windows.h>

#include "conda/install/kill_point.h"

namespace qrp::conda {

void killProcessNow() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137); // not reached
}

} // namespace qrp::conda
