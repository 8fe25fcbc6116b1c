// Runs in cached bot environments against the stand-in micromamba: the run holds the
// environment lock shared (other runs may use cached envs meanwhile, nothing may change them),
// and the env stays for the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conda/cache/env_cache.h"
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

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;
using testing::OpenWork;

namespace fs = std::filesystem;

// The real processor, which first tries the environment lock both ways through handles of its
// own (as another plugin process would) when the bot's run starts, the one run given details.
class LockProbingProcessor final : public ContextProcessor {
public:
  explicit LockProbingProcessor(std::string lockPath) : lockPath_(std::move(lockPath)) {}

  // Runs on the caller's thread before the command starts, so the probes see the lock exactly as
  // the manager holds it at that moment.
  ErrorPtr Run(std::string_view transaction, process::Cmd& cmd,
               const std::shared_ptr<task::ExecutionDetails>& details) override {
    if (details) {
      // The two attempts may be evaluated in either order. Each one's lock is a local of attempt()
      // that is gone on return, so neither should disturb the other.
      probes.push_back("exclusive=" + attempt(LockMode::Exclusive) +
                       " shared=" + attempt(LockMode::Shared));
    }
    return real_.Run(transaction, cmd, details);
  }

  std::vector<std::string> probes;

private:
  std::string attempt(LockMode mode) const {
    // Three outcomes: an error, an empty optional when the lock is held in a conflicting way, or a
    // lock. An error's text goes into the probe, so a failed comparison shows the reason.
    Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(lockPath_, mode);
    if (!lock) {
      return lock.error()->Text();
    }
    return lock->has_value() ? "taken" : "refused";
  }
  std::string lockPath_;
  ContextCmd real_;
};

class EnvCacheRunTest : public ::testing::Test {
protected:
  // gtest builds a new fixture for each test, so each starts with its own installation and no
  // cached bot env.
  void SetUp() override { mm_.CreateEnv("base-rpa-env", "dependencies:\n  - python=3.11.2\n"); }

  // Builds a new manager on each call, so an env can only be reused through what the installation
  // folder holds. The id names the work folder, ends the transaction name and reaches the bot
  // script as its argument.
  ErrorPtr execute(const std::string& id, const std::string& deps = kDeps) {
    config::Conda cfg;
    cfg.InstallationPath = mm_.Root();
    cfg.Executor.CondaFileName = "conda.yaml";
    cfg.Executor.ScriptFileName = "app.py";
    cfg.Executor.BotEnvCacheSize = 2;
    auto conda = New(cfg, nullptr, std::make_shared<testing::RealExecutor>(), processor_, nullptr,
                     std::make_shared<EnvCmd>(HostShellKind()),
                     {.shell = HostShellKind(), .pauseAfterRun = std::chrono::milliseconds(0)});
    mm_.Write("work/" + id + "/app.py", testing::BotScript());
    mm_.Write("work/" + id + "/conda.yaml", deps);
    return conda->Execute(Context(), "txn-" + id, OpenWork(mm_.Scratch("work/" + id)), "system",
                          details_, id);
  }

  static constexpr const char* kDeps = "dependencies:\n  - python=3.11\n  - pandas=1.3.5\n";
  testing::StandinInstall mm_;
  // Must stay below mm_: members are initialised in declaration order, and the lock path is taken
  // from mm_.Root().
  std::shared_ptr<LockProbingProcessor> processor_ =
      std::make_shared<LockProbingProcessor>(EnvLockPath(HostShellKind(), mm_.Root()));
  // Shared by all calls of execute(); ContextCmd replaces the captured texts on each run, so they
  // belong to the latest bot.
  std::shared_ptr<task::ExecutionDetails> details_ = std::make_shared<task::ExecutionDetails>();
  qrp::testing::LogCapture logs_{log::LevelDebug};
};

TEST_F(EnvCacheRunTest, RunsHoldTheLockSharedAndTheEnvStays) {
  // The name is derived from the dependency text, so both rounds below must arrive at the same
  // folder.
  const std::string env = BotEnvKeyOf(kDeps).value().name;
  for (const char* id : {"made", "reused"}) {
    SCOPED_TRACE(id);
    // The processor outlives each round; without this the second comparison would see two probes.
    processor_->probes.clear();
    ASSERT_THAT(execute(id), IsOk()) << logs_.Text();
    // Only a shared hold gives this pair: with no lock, exclusive would be taken, and under an
    // exclusive hold, shared would be refused.
    EXPECT_EQ(processor_->probes, std::vector<std::string>{"exclusive=refused shared=taken"});
    const std::string out = details_->ScannerOutLogs();
    // The script prints its prefix and its argument on separate lines, which the capture joins
    // with blanks: the first round gives "<env folder> made ".
    EXPECT_NE(out.find(mm_.EnvDir(env) + " " + id + " "), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(mm_.EnvDir(env)));
  }
  // The log is not cleared between rounds, so it holds the creation as well as the later reuse.
  EXPECT_TRUE(logs_.Contains("Created cached bot env: \"" + env + "\"")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("Using cached bot env: \"" + env + "\""));
  EXPECT_FALSE(logs_.Contains("base env cleanup"));
  EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
}

TEST_F(EnvCacheRunTest, FailedCreationIsNeverUsedAndRemainsOfOneGoWithTheNextCreation) {
  constexpr const char* kFailing = "dependencies:\n  - python=3.11\n  - fail-me=1.0\n";
  const std::string failing = BotEnvKeyOf(kFailing).value().name;
  for (const char* id : {"fails", "fails-again"}) {
    ErrorPtr err = execute(id, kFailing);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err, HasErrorText(HasSubstr("failed to verify or create bot env")));
    EXPECT_FALSE(fs::exists(mm_.EnvDir(failing) + "/qrp-bot-env-complete"));
  }
  // One attempt per call; a count of 1 would mean the second run did not try to create the env
  // again.
  EXPECT_EQ(std::ranges::count_if(logs_.Lines(),
                                  [&](const std::string& line) {
                                    return line.find("Creating new env: \"" + failing + "\"") !=
                                           std::string::npos;
                                  }),
            2)
      << "a failed creation is tried again by the next run";

  // What a creation cut short leaves behind: a folder without the marker.
  fs::create_directories(mm_.EnvDir(failing) + "/bin");
  // Uses kDeps, so a different env is created and the leftover folder is removed as a side effect,
  // not by a retry under its own name.
  ASSERT_THAT(execute("works"), IsOk()) << logs_.Text();
  EXPECT_FALSE(fs::exists(mm_.EnvDir(failing)));
  EXPECT_TRUE(logs_.Contains("Evicted cached bot env \"" + failing + "\"")) << logs_.Text();
}

} // namespace
} // namespace qrp::conda
