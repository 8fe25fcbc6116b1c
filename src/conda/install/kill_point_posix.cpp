#include <signal.h>
#include <unistd.h>

#include "conda/install/kill_point.h"

namespace qrp::conda {

void killProcessNow() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137); // not reached
}

} // namespace qrp::conda
