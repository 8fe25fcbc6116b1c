#include "conda/kill_point.h"

#include <cstdlib>

namespace qrp::conda {

void KillPoint(std::string_view point) {
  const char* wanted = std::getenv("QRP_TEST_KILL_AT");
  if (wanted != nullptr && point == wanted) {
    killProcessNow();
  }
}

} // namespace qrp::conda
