// The host shell on Windows: cmd /c.
#include "process/shell_flavor.h"

namespace qrp::process {

const ShellFlavor& HostShell() {
  return ShellFor(ShellKind::Windows);
}

} // namespace qrp::process
