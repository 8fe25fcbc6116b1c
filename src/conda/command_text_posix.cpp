// The host flavour on Linux and other POSIX systems: sh -c.
#include "conda/command_text.h"

namespace qrp::conda {

ShellKind HostShellKind() { return ShellKind::Posix; }

} // namespace qrp::conda
