// The cmd.exe hook's scripts on Windows: requests only call them; a request that finds one
// missing writes them under the exclusive environment lock, never beside a running bot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "conda/command/context_cmd.h"
#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "conda/env/env.h"
#include "conda/lock/env_lock.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "task/execution_result.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;
using testing::OpenWork;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CmdHookWin, AMissingHookScriptIsWrittenOnlyUnderTheExclusiveLock) {
  testing::StandinInstall mm;
  mm.CreateEnv("base-rpa-env", "dependencies:\n  - python=3.11\n");
  mm.Write("work/e1/app.py", testing::BotScript());
  mm.Write("work/e1/conda.yaml", "name: e1\n");
  config::Conda cfg;
  cfg.InstallationPath = mm.Root();
  cfg.Executor.CondaFileName = "conda.yaml";
  cfg.Executor.ScriptFileName = "app.py";
  const auto conda =
      New(cfg, nullptr, std::make_shared<testing::RealExecutor>(), std::make_shared<ContextCmd>(),
          nullptr, std::make_shared<EnvCmd>(ShellKind::Windows),
          {.shell = ShellKind::Windows, .pauseAfterRun = 0ms});
  const std::string script = CmdHookScriptPath(ShellKind::Windows, mm.Root());
  ASSERT_TRUE(fs::exists(script)) << "the install's hook";
  fs::remove(script);
  qrp::testing::LogCapture logs(log::LevelInfo);

  {
    // A bot runs meanwhile: the missing script waits for it.
    Result<std::optional<EnvLock>> bot =
        EnvLock::TryAcquire(EnvLockPath(ShellKind::Windows, mm.Root()), LockMode::Shared);
    ASSERT_THAT(bot, IsOk());
    ASSERT_TRUE(bot->has_value());
    auto [ctx, cancel] = Context::WithTimeout(Context(), 400ms);
    ErrorPtr err = conda->Execute(ctx, "txn-h", OpenWork(mm.Scratch("work/e1")), "system",
                                  std::make_shared<task::ExecutionDetails>());
    EXPECT_THAT(err, ErrorIs(ErrDeadlineExceeded()));
    EXPECT_TRUE(logs.Contains("waiting for the exclusive environment lock")) << logs.Text();
    EXPECT_FALSE(fs::exists(script));
  }

  auto details = std::make_shared<task::ExecutionDetails>();
  ASSERT_THAT(
      conda->Execute(Context(), "txn-h", OpenWork(mm.Scratch("work/e1")), "system", details),
      IsOk())
      << logs.Text();
  EXPECT_TRUE(fs::exists(script));
  EXPECT_TRUE(logs.HasLine({"txn-h", "writing the cmd.exe hook scripts"})) << logs.Text();
  EXPECT_NE(details->ScannerOutLogs().find(mm.EnvDir("base-rpa-env")), std::string::npos)
      << details->ScannerOutLogs();

  // With the scripts in place, a request runs no hook at all.
  logs.Clear();
  ASSERT_THAT(
      conda->Execute(Context(), "txn-2", OpenWork(mm.Scratch("work/e1")), "system", details),
      IsOk());
  EXPECT_FALSE(logs.Contains("writing the cmd.exe hook scripts")) << logs.Text();
  EXPECT_FALSE(logs.Contains("exclusive environment lock")) << logs.Text();
}

// What the hook's scripts hold, by file.
std::map<std::string, std::string> hookScripts(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const char* rel : {"condabin/mamba_hook.bat", "condabin/micromamba.bat",
                          "condabin/_micromamba_activate.bat", "condabin/activate.bat"}) {
    const fs::path file = fs::path(root) / rel;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out[file.string()] = text.str();
  }
  return out;
}

// 2.x's env create rewrites the hook's scripts in place, unless told where the cmd shim is: a
// request calling them meanwhile would find them empty. Requests at once, some making their own
// environment, all succeed, and the scripts are never written again.
TEST(CmdHookWin, RequestsAtOnceThatMakeEnvironmentsLeaveTheHookScriptsAlone) {
  testing::StandinInstall mm("mm", "2.8.1");
  mm.CreateEnv("base-rpa-env", "dependencies:\n  - python=3.11\n");
  // The install's hook, written again (the environment made above may have rewritten it).
  process::Cmd hook(Context(), mm.Executable(),
                    {"-r", mm.Root(), "shell", "hook", "-s", "cmd.exe"});
  ASSERT_THAT(hook.CombinedOutput(), IsOk());
  const auto before = hookScripts(mm.Root());
  std::map<std::string, fs::file_time_type> written;
  for (const auto& [file, text] : before) {
    ASSERT_FALSE(text.empty()) << file;
    written[file] = fs::last_write_time(file);
  }

  config::Conda cfg;
  cfg.InstallationPath = mm.Root();
  cfg.Executor.CondaFileName = "conda.yaml";
  cfg.Executor.ScriptFileName = "app.py";
  cfg.Executor.BotEnvCacheSize = 2; // kept envs: base-env runs go on beside their creation
  const auto conda =
      New(cfg, nullptr, std::make_shared<testing::RealExecutor>(), std::make_shared<ContextCmd>(),
          nullptr, std::make_shared<EnvCmd>(ShellKind::Windows),
          {.shell = ShellKind::Windows, .pauseAfterRun = 0ms});
  constexpr int kRuns = 4;
  std::vector<ErrorPtr> results(kRuns);
  std::vector<std::shared_ptr<task::ExecutionDetails>> details;
  std::vector<std::string> works;
  for (int i = 0; i < kRuns; ++i) {
    const std::string rel = "work/r" + std::to_string(i);
    mm.Write(rel + "/app.py", testing::BotScript());
    mm.Write(rel + "/conda.yaml", i % 2 == 1 ? "dependencies:\n  - python=3.11\n  - pandas=1.3." +
                                                   std::to_string(i) + "\n"
                                             : "name: r\n");
    works.push_back(mm.Scratch(rel));
    details.push_back(std::make_shared<task::ExecutionDetails>());
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i] = conda->Execute(Context(), "txn-" + std::to_string(i), OpenWork(works[i]),
                                  "system", details[i]);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_THAT(results[i], IsOk()) << i << ": " << details[i]->ScannerErrLogs();
  }
  EXPECT_EQ(hookScripts(mm.Root()), before);
  for (const auto& [file, time] : written) {
    EXPECT_EQ(fs::last_write_time(file), time) << file << " was written again";
  }
}

} // namespace
} // namespace qrp::conda
