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
// An upgrade: the new version is staged and tried, the old one untouched; the old installation
// has been renamed aside and the new one not yet into its place; the new one is in place with
// its base env, the old one not yet deleted.
inline constexpr std::string_view kKillAfterStagingUpgrade = "upgrade-staged";
inline constexpr std::string_view kKillWhileSwappingUpgrade = "upgrade-swap";
inline constexpr std::string_view kKillBeforeUpgradeCommit = "upgrade-commit";

// Test builds: ends the process when QRP_TEST_KILL_AT equals `point`. Product: nothing.
void KillPoint(std::string_view point);

// The platform half: ends this process now (kill_point_posix.cpp, kill_point_win.cpp).
[[noreturn]] void killProcessNow();

} // namespace qrp::conda
