// The host flavour on Windows: cmd /c.
#include "conda/command_text.h"

namespace qrp::conda {

ShellKind HostShellKind() { return ShellKind::Windows; }

} // namespace qrp::conda
