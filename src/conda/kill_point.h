// Points at which tests end the plugin abruptly, to check that the next request repairs what an
// interrupted install, uninstall or base environment build leaves behind. A point only fires
// when the environment variable QRP_TEST_KILL_AT names it; the process then ends at once, as
// with SIGKILL or TerminateProcess, without unwinding, flushing or removing anything.
//
// The agent never sets this variable; anyone who can set the environment of the plugin's
// process can end that process anyway.
#pragma once

#include <string_view>

namespace qrp::conda {

// Named points, in the order an install or uninstall passes them.
inline constexpr std::string_view kKillWhileExtracting = "extract";
inline constexpr std::string_view kKillWhileRemovingInstallation = "uninstall";

// Ends the process when QRP_TEST_KILL_AT equals `point`.
void KillPoint(std::string_view point);

// The platform half: ends this process now (kill_point_posix.cpp, kill_point_win.cpp).
[[noreturn]] void killProcessNow();

} // namespace qrp::conda
