// The command interpreter of a platform: its program, the switch that runs one command text,
// and the command that prints the running user's home directory. Pure data; never fails.
#pragma once

#include <string_view>

namespace qrp::process {

enum class ShellKind { Windows, Posix };

struct ShellFlavor {
  ShellKind kind;
  std::string_view program;        // "cmd" / "sh"
  std::string_view programSwitch;  // "/c" / "-c"
  std::string_view homeDirCommand; // "echo %USERPROFILE%" / echo "$HOME"
};

[[nodiscard]] const ShellFlavor& ShellFor(ShellKind kind);
// The flavour of the platform the program was built for.
[[nodiscard]] const ShellFlavor& HostShell();

} // namespace qrp::process
