// The host's limit on the text handed to "sh -c" (see ShellTextLimit in command_text.h).
#pragma once

#include <cstddef>

namespace qrp::conda {

// Linux: one argument string may hold at most 32 pages (MAX_ARG_STRLEN, the terminating NUL
// included), and all arguments and environment strings together at most sysconf(_SC_ARG_MAX);
// the smaller bound, less this process's environment and some room for the other arguments.
// Elsewhere (a Windows host builds Linux texts only in tests) the usual Linux value.
[[nodiscard]] std::size_t PosixShellTextLimit();

} // namespace qrp::conda
