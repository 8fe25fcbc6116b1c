// POSIX specifics of the launch: the shell, process groups, descriptors the child inherits.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

#include "proc_test_util.h"
#include "process/process.h"
#include "process/shell_flavor.h"
#include "support/env_var.h"
#include "support/error_matchers.h"

namespace qrp::process {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;

TEST(CmdPosixTest, ShellRunsChainedCommands) {
  const ShellFlavor& sh = HostShell();
  Cmd ok(Context(), std::string(sh.program),
         {std::string(sh.programSwitch), "echo one && echo two"});
  auto out = ok.CombinedOutput();
  ASSERT_THAT(out, IsOk());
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

// A program just written is still open for writing in a child another thread forked meanwhile
// (here: a child that keeps the descriptor for a moment): its start waits for that moment
// instead of failing with "text file busy".
TEST(CmdPosixTest, AProgramStillOpenForWritingElsewhereStartsOnceItIsClosed) {
  qrp::testing::TempDir dir;
  const std::string program = dir.Path() + "/tool";
  const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  ASSERT_GE(fd, 0);
  const std::string text = "#!/bin/sh\necho started\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::usleep(300'000); // holds the inherited descriptor, as a child before its exec does
    ::_exit(0);
  }
  ::close(fd);
  Cmd cmd(Context(), program, {});
  auto out = cmd.CombinedOutput();
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, "started\n");
}

// A user command starts from the user's standard environment; the changes apply on top of it.
TEST(CmdPosixTest, EnvironmentChangesApplyOnTopOfTheUsersEnvironment) {
  UserIdentity self;
  self.uid = ::geteuid();
  self.gid = ::getegid();
  self.home = "/nonexistent/home";
  const std::string previous = ::qrp::testing::SetEnvVar("QRP_PLUGIN_ONLY", "must-not-leak");
  Cmd cmd(Context(), testing::HelperPath(), {"env"});
  cmd.SetUser(std::move(self));
  cmd.SetEnvChanges({{"MAMBA_ROOT_PREFIX=/opt/my mm", "HOME=/changed"}, {"LOGNAME"}});
  auto out = cmd.Output();
  ::qrp::testing::SetEnvVar("QRP_PLUGIN_ONLY", previous);
  ASSERT_THAT(out, IsOk());
  EXPECT_NE(out->find("MAMBA_ROOT_PREFIX=/opt/my mm\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("HOME=/changed\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("PATH=/usr/"), std::string::npos) << "the user's standard PATH stays";
  EXPECT_EQ(out->find("LOGNAME="), std::string::npos) << *out;
  EXPECT_EQ(out->find("/nonexistent/home"), std::string::npos) << *out;
  EXPECT_EQ(out->find("QRP_PLUGIN_ONLY"), std::string::npos) << "the plugin's variables leaked";
}

TEST(CmdPosixTest, ChildLeadsItsOwnProcessGroup) {
  Cmd cmd(Context(), "sh", {"-c", "ps -o pgid= -p $$"});
  auto out = cmd.Output();
  ASSERT_THAT(out, IsOk());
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
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, "0\n1\n2\n");
}

// Started by its held descriptor, the child is in that folder even after another folder took
// its name, and the Cmd has closed the descriptor by the time Start returns.
TEST(CmdPosixTest, StartsInTheHeldFolderAndLetsGoOfItOnceStarted) {
  qrp::testing::TempDir dir;
  const std::string held = dir.Path("work");
  const std::string moved = dir.Path("moved");
  std::filesystem::create_directory(held);
  const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::rename(held, moved);
  std::filesystem::create_directory(held);

  Cmd cmd(Context(), "sh", {"-c", "pwd -P"});
  cmd.SetDirHandle(FolderHandle(fd), held);
  auto out = cmd.StdoutPipe();
  ASSERT_THAT(out, IsOk());
  ASSERT_THAT(cmd.Start(), IsOk());
  EXPECT_FALSE(cmd.DirHandle().IsValid());
  const std::filesystem::path real = std::filesystem::canonical(moved);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec), real)
        << "the folder is still open as " << entry.path();
  }
  auto where = ReadAll(**out);
  ASSERT_THAT(cmd.Wait(), IsOk());
  ASSERT_THAT(where, IsOk());
  EXPECT_EQ(*where, real.string() + "\n");
}

} // namespace
} // namespace qrp::process

namespace qrp::process {
namespace {

using namespace std::chrono_literals;

// However a run detaches a process and however the run ends, the process ends with the run.
TEST(CmdPosixTest, DetachedDescendantsEndWithTheRun) {
  struct Detach {
    const char* name;
    const char* script; // writes the detached process's id into the file "$1"
  };
  const Detach detaches[] = {
      {"background job", "sleep 300 & echo $! > \"$1\""},
      {"double fork", "(sleep 300 >/dev/null 2>&1 & echo $! > \"$1\")"},
      {"new session", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$1\" >/dev/null 2>&1 & "
                      "while [ ! -s \"$1\" ]; do sleep 0.05; done"},
  };
  struct Ending {
    const char* name;
    const char* script;
    bool deadline;
  };
  const Ending endings[] = {
      {"success", "exit 0", false},
      {"failure", "exit 3", false},
      {"time-out", "sleep 300", true},
  };
  for (const Detach& d : detaches) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(d.name) + ", " + e.name);
      qrp::testing::TempDir dir;
      const std::string pidFile = dir.Path("detached.pid");
      auto [ctx, cancel] =
          e.deadline ? Context::WithTimeout(Context(), 3s) : Context::WithCancel(Context());
      Cmd cmd(ctx, "sh", {"-c", std::string(d.script) + "; " + e.script, "sh", pidFile});
      const ErrorPtr err = cmd.Run();
      if (e.deadline) {
        EXPECT_THAT(err, ErrorIs(ErrDeadlineExceeded()));
      } else {
        EXPECT_EQ(cmd.ExitCode(), e.name == std::string("success") ? 0 : 3);
      }
      std::ifstream in(pidFile);
      long pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(testing::ProcessGone(pid, 5s));
      cancel();
    }
  }
}

} // namespace
} // namespace qrp::process
