// Child processes through the real launch code, with the proc_helper program as the child.
// The same tests run on Linux and, cross-compiled, on Windows under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/context.h"
#include "proc_test_util.h"
#include "process/process.h"
#include "support/env_var.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::process {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::HelperPath;

Cmd helper(const Context& ctx, std::vector<std::string> args) {
  return Cmd(ctx, HelperPath(), std::move(args));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CmdTest, StreamsAndExitStatus) {
  struct Case {
    std::string code;
    std::string wantErr; // empty: success
    int wantExit;
  };
  for (const Case& c :
       {Case{"0", "", 0}, Case{"1", "exit status 1", 1}, Case{"3", "exit status 3", 3}}) {
    SCOPED_TRACE(c.code);
    Cmd combined = helper(Context(), {"print", "to-out|", "to-err|", c.code});
    auto both = combined.CombinedOutput();
    Cmd outOnly = helper(Context(), {"print", "to-out|", "to-err|", c.code});
    auto out = outOnly.Output();
    if (c.wantErr.empty()) {
      ASSERT_THAT(both, IsOk());
      ASSERT_THAT(out, IsOk());
      EXPECT_EQ(*out, "to-out|");
      // Both streams share one pipe; the helper writes stdout first but buffers per stream.
      EXPECT_EQ(both->size(), std::string("to-out|to-err|").size());
      EXPECT_NE(both->find("to-out|"), std::string::npos);
      EXPECT_NE(both->find("to-err|"), std::string::npos);
    } else {
      ASSERT_FALSE(both.has_value());
      EXPECT_EQ(both.error()->Text(), c.wantErr);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error()->Text(), c.wantErr);
    }
    EXPECT_EQ(combined.ExitCode(), c.wantExit);
    EXPECT_EQ(outOnly.ExitCode(), c.wantExit);
  }
}

TEST(CmdTest, SeparatePipesOnBothStreams) {
  Cmd cmd = helper(Context(), {"print", "out", "err", "2"});
  auto out = cmd.StdoutPipe();
  auto err = cmd.StderrPipe();
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(cmd.StdoutPipe().has_value()) << "a second stdout pipe must be refused";
  ASSERT_THAT(cmd.Start(), IsOk());
  EXPECT_NE(cmd.Pid(), 0);
  EXPECT_FALSE(cmd.StderrPipe().has_value()) << "no pipe after start";
  EXPECT_EQ(*ReadAll(**out), "out");
  EXPECT_EQ(*ReadAll(**err), "err");
  ErrorPtr waited = cmd.Wait();
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->Text(), "exit status 2");
  EXPECT_EQ(cmd.Wait()->Text(), "exec: Wait was already called");
}

TEST(CmdTest, MegabytesOnBothStreamsDrainWithoutDeadlock) {
  constexpr long lines = 200000; // 1.6 MB on each stream, far beyond any pipe buffer
  Cmd cmd = helper(Context(), {"flood", std::to_string(lines)});
  auto out = cmd.StdoutPipe();
  auto err = cmd.StderrPipe();
  ASSERT_TRUE(out && err);
  ASSERT_THAT(cmd.Start(), IsOk());
  auto errText = std::async(std::launch::async, [&] { return ReadAll(**err); });
  auto outText = ReadAll(**out);
  auto errResult = errText.get();
  ASSERT_THAT(cmd.Wait(), IsOk());
  ASSERT_TRUE(outText && errResult);
  for (const auto& [text, mark] : {std::pair{&*outText, 'o'}, std::pair{&*errResult, 'e'}}) {
    std::string want;
    want.reserve(static_cast<size_t>(lines) * 9);
    char line[16];
    for (long i = 0; i < lines; ++i) {
      std::snprintf(line, sizeof line, "%c%07ld", mark, i);
      want += line;
      want += '\n';
    }
    // Windows text mode writes CR LF; compare without the CRs.
    std::string got = *text;
    std::erase(got, '\r');
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "stream " << mark << " differs";
  }
}

TEST(CmdTest, DeadlineKillsTheWholeTree) {
  qrp::testing::TempDir dir;
  const std::string pidFile = dir.Path("grandchild.pid");
  auto [ctx, cancel] = Context::WithTimeout(Context(), 2s);
  Cmd cmd = helper(ctx, {"tree", pidFile});
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_THAT(cmd.Start(), IsOk());
  // The grandchild shares the pipe: the end of the stream means both processes are gone.
  auto text = std::async(std::launch::async, [&] { return ReadAll(**out); });
  ASSERT_EQ(text.wait_for(25s), std::future_status::ready) << "the tree outlived the deadline";
  EXPECT_NE(text.get()->find("started"), std::string::npos);
  ErrorPtr err = cmd.Wait();
  EXPECT_THAT(err, ErrorIs(ErrDeadlineExceeded()));
  const long grandchild = std::atol(readFile(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::ProcessGone(grandchild, 5s));
  cancel();
}

TEST(CmdTest, WhatTheChildLeavesRunningEndsWithIt) {
  qrp::testing::TempDir dir;
  const std::string pidFile = dir.Path("grandchild.pid");
  Cmd cmd = helper(Context(), {"leave", pidFile});
  // The grandchild holds the pipe: the output ends only once it is gone too.
  auto out = std::async(std::launch::async, [&] { return cmd.Output(); });
  ASSERT_EQ(out.wait_for(60s), std::future_status::ready) << "the grandchild outlived the run";
  const auto text = out.get();
  EXPECT_THAT(text, IsOk());
  const long grandchild = std::atol(readFile(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::ProcessGone(grandchild, 5s));
}

TEST(CmdTest, CancelKillsAndWaitReportsTheContextError) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  Cmd cmd = helper(ctx, {"sleep", "30"});
  ASSERT_THAT(cmd.Start(), IsOk());
  const long pid = cmd.Pid();
  cancel();
  ErrorPtr err = cmd.Wait();
  EXPECT_THAT(err, ErrorIs(ErrCanceled()));
  EXPECT_TRUE(testing::ProcessGone(pid, 5s));
}

TEST(CmdTest, EndedContextStartsNothing) {
  qrp::testing::TempDir dir;
  const std::string pidFile = dir.Path("grandchild.pid");
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  Cmd cmd = helper(ctx, {"tree", pidFile});
  ErrorPtr err = cmd.Start();
  EXPECT_THAT(err, ErrorIs(ErrCanceled()));
  EXPECT_EQ(cmd.Pid(), 0);
  EXPECT_EQ(cmd.Wait()->Text(), "exec: not started");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(pidFile)) << "a process was started";
}

TEST(CmdTest, DestroyingAStartedCmdEndsItsTree) {
  qrp::testing::TempDir dir;
  const std::string pidFile = dir.Path("grandchild.pid");
  long child = 0;
  {
    Cmd cmd = helper(Context(), {"tree", pidFile});
    auto out = cmd.StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_THAT(cmd.Start(), IsOk());
    child = cmd.Pid();
    char buffer[8];
    ASSERT_THAT((*out)->Read(buffer, sizeof buffer), IsOk()); // "started": pid file written
  }
  EXPECT_TRUE(testing::ProcessGone(child, 5s));
  EXPECT_TRUE(testing::ProcessGone(std::atol(readFile(pidFile).c_str()), 5s));
}

TEST(CmdTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "args",        "plain",      "two words",           "",      "tab\there", "quote\"inside",
      "back\\slash", "trailing\\", "spaced trailing\\\\", "\\\"x", "%PATH%",    "a&b|c"};
  Cmd cmd = helper(Context(), args);
  auto out = cmd.Output();
  ASSERT_THAT(out, IsOk());
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) {
    want += "[" + args[i] + "]\n";
  }
  std::string got = *out;
  std::erase(got, '\r');
  EXPECT_EQ(got, want);
}

TEST(CmdTest, WorkingDirectoryAndEnvironment) {
  qrp::testing::TempDir dir;
  Cmd cwd = helper(Context(), {"cwd"});
  cwd.SetDir(dir.Path());
  auto where = cwd.Output();
  ASSERT_THAT(where, IsOk());
  EXPECT_TRUE(std::filesystem::equivalent(
      std::filesystem::path(where->substr(0, where->find_first_of("\r\n"))), dir.Path()));

  Cmd env = helper(Context(), {"env"});
  env.SetEnv({"QRP_ONLY=1", "QRP_UTF8=\xc3\xa9t\xc3\xa9"});
  auto vars = env.Output();
  ASSERT_THAT(vars, IsOk());
  EXPECT_NE(vars->find("QRP_ONLY=1"), std::string::npos);
  EXPECT_NE(vars->find("QRP_UTF8=\xc3\xa9t\xc3\xa9"), std::string::npos) << *vars;
  EXPECT_EQ(vars->find("PATH="), std::string::npos) << "the plugin's environment leaked";
}

TEST(ApplyEnvChangesTest, RemovesThenSetsByName) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    EnvChanges changes;
    bool ignoreCase;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing to change", {"A=1", "B=2"}, {}, false, {"A=1", "B=2"}},
      {"set replaces in place of the old entry's removal and adds at the end",
       {"A=1", "ROOT=old", "B=2"},
       {{"ROOT=/opt/mm"}, {}},
       false,
       {"A=1", "B=2", "ROOT=/opt/mm"}},
      {"unset removes every entry of the name", {"X=1", "A=1", "X=2"}, {{}, {"X"}}, false, {"A=1"}},
      {"POSIX names are case-sensitive",
       {"conda_shlvl=1", "CONDA_SHLVL=1"},
       {{}, {"CONDA_SHLVL"}},
       false,
       {"conda_shlvl=1"}},
      {"Windows names are not",
       {"Conda_Shlvl=1", "Path=C:\\x"},
       {{"PATH=D:\\y"}, {"CONDA_SHLVL"}},
       true,
       {"PATH=D:\\y"}},
      {"a name is the whole text before the first '=' after its first character",
       {"=C:=C:\\w", "AB=1", "A=B=2"},
       {{"A=3"}, {"=C:"}},
       true,
       {"AB=1", "A=3"}},
      {"unset of a name that the entry only begins with keeps it",
       {"MAMBA_ROOT_PREFIX_X=1"},
       {{}, {"MAMBA_ROOT_PREFIX"}},
       false,
       {"MAMBA_ROOT_PREFIX_X=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyEnvChanges(c.env, c.changes, c.ignoreCase), c.want);
  }
}

// The changes apply on top of the plugin's own environment as well as on top of SetEnv's.
TEST(CmdTest, EnvironmentChangesReachTheChild) {
  const std::string droppedBefore = ::qrp::testing::SetEnvVar("QRP_DROPPED", "plugin");
  const std::string replacedBefore = ::qrp::testing::SetEnvVar("QRP_REPLACED", "plugin");
  const EnvChanges changes{{"QRP_ADDED=root dir", "QRP_REPLACED=child"}, {"QRP_DROPPED"}};

  Cmd own = helper(Context(), {"env"});
  own.SetEnvChanges(changes);
  auto ownVars = own.Output();

  Cmd given = helper(Context(), {"env"});
  given.SetEnv({"QRP_ONLY=1", "QRP_DROPPED=given"});
  given.SetEnvChanges(changes);
  auto givenVars = given.Output();

  ::qrp::testing::SetEnvVar("QRP_DROPPED", droppedBefore);
  ::qrp::testing::SetEnvVar("QRP_REPLACED", replacedBefore);
  ASSERT_THAT(ownVars, IsOk());
  ASSERT_THAT(givenVars, IsOk());
  for (const std::string* vars : {&*ownVars, &*givenVars}) {
    EXPECT_THAT(*vars, HasSubstr("QRP_ADDED=root dir"));
    EXPECT_THAT(*vars, HasSubstr("QRP_REPLACED=child"));
    EXPECT_EQ(vars->find("QRP_REPLACED=plugin"), std::string::npos) << *vars;
    EXPECT_EQ(vars->find("QRP_DROPPED"), std::string::npos) << *vars;
  }
  EXPECT_THAT(*ownVars, HasSubstr("PATH=")) << "the plugin's environment is the base";
  EXPECT_THAT(*givenVars, HasSubstr("QRP_ONLY=1"));
  EXPECT_EQ(givenVars->find("PATH="), std::string::npos) << "SetEnv's environment is the base";
}

TEST(CmdTest, StartFailures) {
  Cmd missing(Context(), "qrp-no-such-program", {});
  ErrorPtr err = missing.Start();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(
      err, HasErrorText(HasSubstr("exec: \"qrp-no-such-program\": executable file not found in")));

  qrp::testing::TempDir dir;
  Cmd badDir = helper(Context(), {"cwd"});
  badDir.SetDir(dir.Path("missing"));
  EXPECT_NE(badDir.Start(), nullptr);
  EXPECT_EQ(badDir.Pid(), 0);
}

TEST(CmdTest, CurrentDirectoryIsNotSearched) {
  qrp::testing::TempDir dir;
  const std::filesystem::path helperPath(HelperPath());
  const std::filesystem::path copy = std::filesystem::path(dir.Path()) / helperPath.filename();
  std::filesystem::copy_file(helperPath, copy);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  // Even a PATH naming the current directory must not make the copy found.
  const std::string path = ::qrp::testing::SetEnvVar("PATH", ".");
  Cmd cmd(Context(), helperPath.stem().string(), {"cwd"});
  ErrorPtr err = cmd.Start();
  ::qrp::testing::SetEnvVar("PATH", path);
  std::filesystem::current_path(before);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, HasErrorText(HasSubstr("executable file not found")));
}

} // namespace
} // namespace qrp::process
