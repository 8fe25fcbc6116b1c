// Host facts the logger reports: the machine's host name, the process name and the folder of
// the program's invocation path (argument 0). Answers are cached; none of these fail: a host
// name that cannot be read gives the caller's fallback.
#pragma once

#include <string>
#include <string_view>

namespace qrp::log {

// Records argument 0 of the command line; main calls it first, before any logger exists.
// Without it the operating system's record of the invocation is used.
void SetInvocationPath(std::string argv0);

// The host name, kept after the first successful answer; `fallback` while it cannot be read.
[[nodiscard]] std::string Hostname(std::string_view fallback);
// The final element of the invocation path: the program's file name as invoked.
[[nodiscard]] std::string ProcessName();
// The folder part of the invocation path, "." when it names no folder.
[[nodiscard]] std::string InvocationPath();

} // namespace qrp::log
