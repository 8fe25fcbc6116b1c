// The cmd.exe hook's scripts on Windows: requests only call them; a request that finds one
// missing writes them under the exclusive environment lock, never beside a running bot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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

} // namespace
} // namespace qrp::conda
