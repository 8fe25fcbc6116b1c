// POSIX specifics of the launch: the shell, process groups, descriptors the child inherits.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proc_test_util.h"
#include "process/process.h"
#include "process/shell_flavor.h"

namespace qrp::process {
namespace {

TEST(CmdPosixTest, ShellRunsChainedCommands) {
  const ShellFlavor& sh = HostShell();
  Cmd ok(Context(), std::string(sh.program),
         {std::string(sh.programSwitch), "echo one && echo two"});
  auto out = ok.CombinedOutput();
  ASSERT_TRUE(out) << out.error()->Text();
  EXPECT_EQ(*out, "one\ntwo\n");

  Cmd failing(Context(), "sh", {"-c", "echo first && exit 4 && echo never"});
  auto failed = failing.CombinedOutput();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Text(), "exit status 4");
  EXPECT_EQ(failing.ExitCode(), 4);

  Cmd signalled(Context(), "sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(signalled.Run()->Text(), "signal: terminated");
  EXPECT_EQ(signalled.ExitCode(), -1);
}

TEST(CmdPosixTest, ChildLeadsItsOwnProcessGroup) {
  Cmd cmd(Context(), "sh", {"-c", "ps -o pgid= -p $$"});
  auto out = cmd.Output();
  ASSERT_TRUE(out) << out.error()->Text();
  EXPECT_EQ(std::stol(*out), cmd.Pid());
  EXPECT_NE(std::stol(*out), static_cast<long>(::getpgrp()));
}

TEST(CmdPosixTest, OnlyTheStandardStreamsAreInherited) {
  // A descriptor opened without close-on-exec, as other code of the plugin might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Cmd cmd(Context(), testing::HelperPath(), {"handles"});
  auto out = cmd.Output();
  ::close(leaked);
  ASSERT_TRUE(out) << out.error()->Text();
  EXPECT_EQ(*out, "0\n1\n2\n");
}

} // namespace
} // namespace qrp::process
