// The host shell on POSIX systems: sh -c.
#include "process/shell_flavor.h"

namespace qrp::process {

const ShellFlavor& HostShell() {
  return ShellFor(ShellKind::Posix);
}

} // namespace qrp::process
