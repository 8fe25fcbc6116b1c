// Host queries on POSIX systems: gethostname and /proc/self/cmdline.
#include <unistd.h>

#include <climits>
#include <fstream>

#include "log/host_os.h"

namespace qrp::log {

Result<std::string> osHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, so the buffer is terminated even if
  // the name fills it.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail(ErrnoError("gethostname", ""));
  }
  return std::string(buf);
}

std::string osInvocationPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  // The kernel separates arguments with zero bytes, so reading stops after argument 0.
  std::getline(in, argv0, '\0');
  return argv0;
}

} // namespace qrp::log
