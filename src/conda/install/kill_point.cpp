#include "conda/install/kill_point.h"

#include <cstdlib>

namespace qrp::conda {

void KillPoint([[maybe_unused]] std::string_view point) {
#if QRP_TEST_HOOKS
  const char* wanted = std::getenv("QRP_TEST_KILL_AT");
  if (wanted != nullptr && point == wanted) {
    killProcessNow();
  }
#endif
}

} // namespace qrp::conda
