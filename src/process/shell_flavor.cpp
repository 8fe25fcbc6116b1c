// The two shell flavours.
#include "process/shell_flavor.h"

namespace qrp::process {

const ShellFlavor& ShellFor(ShellKind kind) {
  static constexpr ShellFlavor windows{ShellKind::Windows, "cmd", "/c"};
  static constexpr ShellFlavor posix{ShellKind::Posix, "sh", "-c"};
  return kind == ShellKind::Windows ? windows : posix;
}

} // namespace qrp::process
