// Runs in cached bot environments against the stand-in micromamba: the run holds the
// environment lock shared (other runs may use cached envs meanwhile, nothing may change them),
// and the env stays for the next run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "conda/context_cmd.h"
#include "conda/env.h"
#include "conda/env_cache.h"
#include "conda/env_lock.h"
#include "support/log_capture.h"
#include "task/execution_result.h"

namespace qrp::conda {
namespace {

namespace fs = std::filesystem;

// Tries the environment lock (its path in the first argument) both ways while the bot runs.
constexpr const char* kScript = R"(import fcntl, os, sys
def attempt(mode):
    fd = os.open(sys.argv[1], os.O_RDWR)
    try:
        fcntl.flock(fd, mode | fcntl.LOCK_NB)
        return "taken"
    except BlockingIOError:
        return "refused"
    finally:
        os.close(fd)
print("exclusive=" + attempt(fcntl.LOCK_EX) + " shared=" + attempt(fcntl.LOCK_SH))
print("prefix=" + sys.prefix)
)";

class EnvCacheRunTest : public ::testing::Test {
protected:
  void SetUp() override { mm_.CreateEnv("base-rpa-env", "dependencies:\n  - python=3.11.2\n"); }

  ErrorPtr execute(const std::string& id) {
    config::Conda cfg;
    cfg.InstallationPath = mm_.Root();
    cfg.Executor.CondaFileName = "conda.yaml";
    cfg.Executor.ScriptFileName = "app.py";
    cfg.Executor.BotEnvCacheSize = 2;
    auto conda =
        New(cfg, nullptr, std::make_shared<testing::RealExecutor>(), std::make_shared<ContextCmd>(),
            nullptr, std::make_shared<EnvCmd>(ShellKind::Posix),
            {.shell = ShellKind::Posix, .pauseAfterRun = std::chrono::milliseconds(0)});
    mm_.Write("work/" + id + "/app.py", kScript);
    mm_.Write("work/" + id + "/conda.yaml", kDeps);
    return conda->Execute(Context(), "txn-" + id, mm_.Scratch("work/" + id), "system", details_,
                          EnvLockPath(ShellKind::Posix, mm_.Root()));
  }

  static constexpr const char* kDeps = "dependencies:\n  - python=3.11\n  - pandas=1.3.5\n";
  testing::StandinInstall mm_;
  std::shared_ptr<task::ExecutionDetails> details_ = std::make_shared<task::ExecutionDetails>();
  qrp::testing::LogCapture logs_{log::LevelDebug};
};

TEST_F(EnvCacheRunTest, RunsHoldTheLockSharedAndTheEnvStays) {
  const std::string env = BotEnvKeyOf(kDeps).value().name;
  for (const char* id : {"made", "reused"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(execute(id), nullptr) << logs_.Text();
    const std::string out = details_->ScannerOutLogs();
    EXPECT_NE(out.find("exclusive=refused shared=taken "), std::string::npos) << out;
    EXPECT_NE(out.find("/envs/" + env + " "), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(mm_.EnvDir(env)));
  }
  EXPECT_TRUE(logs_.Contains("Created cached bot env: \"" + env + "\"")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("Using cached bot env: \"" + env + "\""));
  EXPECT_FALSE(logs_.Contains("base env cleanup"));
  EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
}

} // namespace
} // namespace qrp::conda
