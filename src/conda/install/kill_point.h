// Points at which tests end the plugin abruptly, to check that the next request repairs what an
// interrupted install, uninstall or base environment build leaves behind. Only test builds
// (configured with QRP_TEST_HOOKS=ON, as the debug and asan presets are) carry them: there a
// point fires when the environment variable QRP_TEST_KILL_AT names it, and the process ends at
// once, as with SIGKILL or TerminateProcess, without unwinding, flushing or removing anything.
// In the product KillPoint does nothing and the variable's name is not in the binary.
#pragma once

#include <string_view>

namespace qrp::conda {

// Named points, in the order an install or uninstall passes them.
inline constexpr std::string_view kKillWhileExtracting = "extract";
inline constexpr std::string_view kKillWhileRemovingInstallation = "uninstall";

// Test builds: ends the process when QRP_TEST_KILL_AT equals `point`. Product: nothing.
void KillPoint(std::string_view point);

// The platform half: ends this process now (kill_point_posix.cpp, kill_point_win.cpp).
[[noreturn]] void killProcessNow();

} // namespace qrp::conda
