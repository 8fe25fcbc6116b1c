// The command interpreter of a platform: its program and the switch that runs one command text.
// Pure data; never fails. (The user's home folder is not asked of a shell: executor.h.)
#pragma once

#include <string_view>

namespace qrp::process {

enum class ShellKind { Windows, Posix };

struct ShellFlavor {
  ShellKind kind;
  std::string_view program;       // "cmd" / "sh"
  std::string_view programSwitch; // "/c" / "-c"
};

[[nodiscard]] const ShellFlavor& ShellFor(ShellKind kind);
// The flavour of the platform the program was built for.
[[nodiscard]] const ShellFlavor& HostShell();

} // namespace qrp::process
