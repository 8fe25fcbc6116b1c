// The startup record of a Windows launch, as pure data (the same on every platform): a user
// command goes onto the interactive desktop of the user's session, the plugin's own commands keep
// the plugin's desktop, and every launch is suspended, extended and has a UTF-16 environment.
#include "process/startup_record.h"

#include <gtest/gtest.h>

#include "process/process.h"

namespace qrp::process {
namespace {

TEST(StartupRecordTest, UserCommandRunsOnTheInteractiveDesktop) {
  const StartupRecord r = BuildStartupRecord(kCreateNewProcessGroup, true);
  EXPECT_EQ(r.desktop, "winsta0\\default");
  EXPECT_TRUE(r.asUser);
  EXPECT_EQ(r.creationFlags, 0x00000200u | 0x00000400u | 0x00080000u | 0x00000004u)
      << "CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | "
         "CREATE_SUSPENDED";
  EXPECT_EQ(r.startupFlags, 0x00000100u) << "STARTF_USESTDHANDLES";
}

TEST(StartupRecordTest, SystemCommandKeepsThePluginsDesktop) {
  const StartupRecord r = BuildStartupRecord(kCreateNewProcessGroup, false);
  EXPECT_EQ(r.desktop, "") << "null lpDesktop: the desktop of the plugin's own session";
  EXPECT_FALSE(r.asUser);
  EXPECT_EQ(r.creationFlags, 0x00000200u | 0x00000400u | 0x00080000u | 0x00000004u);
  EXPECT_EQ(r.startupFlags, 0x00000100u);
}

TEST(StartupRecordTest, TheCommandsOwnFlagsAreKept) {
  EXPECT_EQ(BuildStartupRecord(0, false).creationFlags, 0x00000400u | 0x00080000u | 0x00000004u);
  EXPECT_EQ(BuildStartupRecord(0x08000000u, true).creationFlags & 0x08000000u, 0x08000000u);
}

} // namespace
} // namespace qrp::process
