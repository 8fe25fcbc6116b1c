// The environment manager under the environment lock, against the stand-in micromamba: each
// operation takes the lock in the mode that matches its work, waits while a conflicting hold
// lasts (and logs it), gives up when the run's time ends, and several requests at once all
// succeed with their own results.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/base64.h"
#include "conda/command/context_cmd.h"
#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "conda/env/env.h"
#include "conda/install/install_cmd.h"
#include "conda/lock/env_lock.h"
#include "fixtures/archive/archive_builder.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/start_gate.h"
#include "task/execution_result.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::OpenWork;

const std::string kBaseEnv = "name: base\ndependencies:\n  - python=3.11.2\n  - requests=2.31.0\n";
constexpr const char* kNoDeps = "name: e1\n";
constexpr const char* kNeedsBotEnv = "dependencies:\n  - pandas=1.3.5\n";

// "Downloads" a prepared delivery archive by copying it; every digest matches.
class CopyFiles final : public FilesService {
public:
  explicit CopyFiles(std::string archive) : archive_(std::move(archive)) {}
  ErrorPtr Download(const std::string& path, const std::string&) override {
    std::error_code ec;
    fs::copy_file(archive_, path, fs::copy_options::overwrite_existing, ec);
    return ec ? NewError("copy: " + ec.message()) : nullptr;
  }
  ErrorPtr ValidateSHA256Hash(checksum::Reader&, const std::string&) override { return nullptr; }

private:
  std::string archive_;
};

// The real installation steps, each first checking that the environment lock is held
// exclusive elsewhere (a shared hold is refused) at that moment.
class LockProbe final : public InstallProcessor {
public:
  explicit LockProbe(std::string lockPath) : lockPath_(std::move(lockPath)) {}

  Result<std::string> GetCurrentBaseDepsEncoded(const std::string& path) override {
    probe();
    return real_.GetCurrentBaseDepsEncoded(path);
  }
  Result<std::string> GetMicromambaVersion(std::string_view txn, const std::string& path) override {
    probe();
    return real_.GetMicromambaVersion(txn, path);
  }
  ErrorPtr InstallMicromamba(std::string_view txn, files::HeldFile& archive,
                             const std::string& root) override {
    probe();
    return real_.InstallMicromamba(txn, archive, root);
  }
  ErrorPtr UninstallMicromamba(const config::Conda& cfg) override {
    probe();
    return real_.UninstallMicromamba(cfg);
  }
  ErrorPtr UninstallMiniConda(const config::Conda& cfg) override {
    probe();
    return real_.UninstallMiniConda(cfg);
  }
  ErrorPtr WriteBaseEnvDependencies(std::string_view txn, const std::string& path,
                                    std::string_view bytes) override {
    probe();
    return real_.WriteBaseEnvDependencies(txn, path, bytes);
  }

  std::atomic<int> calls = 0;
  std::atomic<int> unlockedCalls = 0;

private:
  void probe() {
    ++calls;
    Result<std::optional<EnvLock>> shared = EnvLock::TryAcquire(lockPath_, LockMode::Shared);
    if (!shared || shared->has_value()) {
      ++unlockedCalls;
    }
  }
  std::string lockPath_;
  InstallCmd real_{HostShellKind()};
};

// Whether one log line holds the transaction and the text.
bool logged(const qrp::testing::LogCapture& logs, std::string_view txn, std::string_view text) {
  for (const auto& line : logs.Lines()) {
    if (line.find(txn) != std::string::npos && line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits (bounded) until such a line shows up.
bool waitForLog(const qrp::testing::LogCapture& logs, std::string_view txn, std::string_view text) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (logged(logs, txn, text)) {
      return true;
    }
  }
  return false;
}

class EnvLockCondaTest : public ::testing::Test {
protected:
  EnvLockCondaTest() {
    mm_.CreateEnv("base-rpa-env", kBaseEnv);
    // The installed stand-in reports its own version; the configuration names the same one
    // unless a test asks for an upgrade.
    process::Cmd query(Context(), mm_.Executable(), {"--version"});
    Result<std::string> version = query.Output();
    EXPECT_THAT(version, IsOk());
    cfg_.Version = version ? version->substr(0, version->find_last_not_of(" \r\n") + 1) : "";
    cfg_.InstallationPath = mm_.Root();
    cfg_.DownloadPath = mm_.Scratch("dl");
    cfg_.DownloadURL = "http://127.0.0.1:9/micromamba.tar.bz2";
    cfg_.Executor.CondaFileName = "conda.yaml";
    cfg_.Executor.ScriptFileName = "app.py";
    cfg_.BaseDependencies = Base64Encode(kBaseEnv);
    fs::create_directories(cfg_.DownloadPath);
    const std::string archive = mm_.Scratch("delivery.tar.bz2");
    EXPECT_EQ(qrp::testing::WriteMicromambaArchive(archive, QRP_HOST_STANDIN_MICROMAMBA,
                                                   ExecutableName(HostShellKind())),
              "");
    files_ = std::make_shared<CopyFiles>(archive);
    // The base deps file as the last install left it.
    mm_.Write("dl/conda.yaml", kBaseEnv);
  }

  std::shared_ptr<Conda> conda() const {
    return New(cfg_, files_, std::make_shared<testing::RealExecutor>(),
               std::make_shared<ContextCmd>(), probe_, std::make_shared<EnvCmd>(HostShellKind()),
               {.shell = HostShellKind(), .pauseAfterRun = 0ms});
  }

  // A work folder with the bot's files.
  std::string workDir(const std::string& name, const std::string& condaYaml) const {
    mm_.Write("work/" + name + "/app.py", testing::BotScript());
    mm_.Write("work/" + name + "/conda.yaml", condaYaml);
    return mm_.Scratch("work/" + name);
  }

  // A hold of the lock through a handle of its own: it meets the manager's holds as another
  // plugin process's would.
  std::optional<EnvLock> hold(LockMode mode) const {
    Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(lockPath(), mode);
    EXPECT_THAT(lock, IsOk());
    return lock ? std::move(*lock) : std::nullopt;
  }

  std::string lockPath() const { return mm_.Root() + ".lock"; }

  testing::StandinInstall mm_;
  config::Conda cfg_;
  std::shared_ptr<CopyFiles> files_;
  std::shared_ptr<LockProbe> probe_ = std::make_shared<LockProbe>(mm_.Root() + ".lock");
  qrp::testing::LogCapture logs_{log::LevelInfo};
};

TEST_F(EnvLockCondaTest, ARunWaitsOnlyForAConflictingHoldAndGivesUpWhenItsTimeEnds) {
  struct Case {
    const char* name;
    LockMode held;
    const char* condaYaml;
    std::string waitsFor;       // "" when the run goes ahead at once
    int64_t lockTimeoutSeconds; // the configured bound on the wait (0: the default)
    bool requestEnds;           // the request's context ends the wait first
  };
  const Case cases[] = {
      {"base env run beside a running bot", LockMode::Shared, kNoDeps, "", 0, false},
      {"bot env run beside a running bot", LockMode::Shared, kNeedsBotEnv, "exclusive", 0, true},
      {"base env run during an install", LockMode::Exclusive, kNoDeps, "shared", 0, true},
      {"base env run during a long install", LockMode::Exclusive, kNoDeps, "shared", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    cfg_.Executor.EnvLockTimeoutInSeconds = c.lockTimeoutSeconds;
    std::optional<EnvLock> other = hold(c.held);
    ASSERT_TRUE(other.has_value()) << "the lock is busy";
    auto details = std::make_shared<task::ExecutionDetails>();
    auto [ctx, cancel] = Context::WithTimeout(Context(), c.requestEnds ? 400ms : 60s);

    ErrorPtr err = conda()->Execute(ctx, "txn-l", OpenWork(workDir("e1", c.condaYaml)), "system",
                                    details, "A");

    if (c.waitsFor.empty()) {
      ASSERT_THAT(err, IsOk()) << logs_.Text();
      EXPECT_NE(details->ScannerOutLogs().find(mm_.EnvDir("base-rpa-env") + " "),
                std::string::npos);
      EXPECT_FALSE(logs_.Contains("waiting for")) << logs_.Text();
      continue;
    }
    ASSERT_NE(err, nullptr);
    if (c.requestEnds) {
      // The run fails as its request's end makes it: that context's error is the cause.
      EXPECT_THAT(err, ErrorIs(ErrDeadlineExceeded()));
      EXPECT_THAT(err, HasErrorText(StartsWith(
                           "code: MicromambaError, message: failed to lock the environments, "
                           "error: wait for the " +
                           c.waitsFor + " environment lock ")));
    } else {
      // The configured bound gives an error of its own, told apart from a time limit.
      EXPECT_FALSE(IsError(err, ErrDeadlineExceeded()));
      EXPECT_THAT(err, HasErrorText(StartsWith(
                           "code: MicromambaError, message: failed to lock the environments, "
                           "error: gave up waiting for the " +
                           c.waitsFor + " environment lock " + lockPath() +
                           " after 1s: another request still holds it")));
    }
    EXPECT_TRUE(logged(logs_, "txn-l", "waiting for the " + c.waitsFor + " environment lock "))
        << logs_.Text();
    EXPECT_FALSE(logs_.Contains("executing command")) << logs_.Text();
    EXPECT_FALSE(logs_.Contains("Creating new env")) << logs_.Text();
    EXPECT_EQ(details->ScannerOutLogs(), "");
    EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
  }
}

TEST_F(EnvLockCondaTest, ExclusiveWorkWaitsForARunningBotAndThenHoldsTheLockThroughout) {
  // The configured base env gains a package: the install rebuilds it.
  cfg_.BaseDependencies = Base64Encode(kBaseEnv + "  - six=1.16.0\n");
  const std::string botWork = workDir("e2", kNeedsBotEnv);
  auto details = std::make_shared<task::ExecutionDetails>();
  struct Case {
    const char* name;
    std::function<ErrorPtr()> run;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"bot env run",
       [&] {
         return conda()->Execute(Context(), "txn-op", OpenWork(botWork), "system", details, "A");
       },
       [&] {
         EXPECT_NE(details->ScannerOutLogs().find(mm_.EnvDir("bot-rpa-env") + " "),
                   std::string::npos);
         EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
       }},
      {"install", [&] { return conda()->Install("txn-op"); },
       [&] {
         EXPECT_TRUE(logs_.Contains("base env updated without errors")) << logs_.Text();
         EXPECT_GE(probe_->calls, 4) << "version, Miniconda, base deps file read and write";
       }},
      {"uninstall", [&] { return conda()->Uninstall("txn-op"); },
       [&] {
         EXPECT_FALSE(fs::exists(mm_.Root()));
         EXPECT_TRUE(fs::exists(lockPath())) << "the lock file outlives the installation";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    probe_->calls = 0;
    std::optional<EnvLock> runningBot = hold(LockMode::Shared);
    if (!runningBot.has_value()) {
      FAIL() << "the lock is busy";
    }
    EnvLock& botLock = *runningBot;
    std::atomic<bool> done = false;
    ErrorPtr err;
    std::thread request([&] {
      err = c.run();
      done = true;
    });

    const bool waited = waitForLog(logs_, "txn-op", "waiting for the exclusive environment lock");
    EXPECT_TRUE(waited) << logs_.Text();
    EXPECT_FALSE(done);
    EXPECT_EQ(probe_->calls, 0) << "nothing done before the lock was taken";
    botLock.Release();
    request.join();

    ASSERT_THAT(err, IsOk()) << logs_.Text();
    EXPECT_TRUE(logs_.Contains("took the exclusive environment lock after waiting"));
    EXPECT_EQ(probe_->unlockedCalls, 0) << "every step ran inside the exclusive hold";
    c.check();
  }
}

TEST_F(EnvLockCondaTest, OnlyARunInItsOwnEnvKeepsTheLockThroughThePauseAfterIt) {
  struct Case {
    const char* name;
    const char* condaYaml;
    bool lockedThroughPause; // the environment is removed after the pause, under the lock
  };
  const Case cases[] = {
      {"base env run", kNoDeps, false},
      {"bot env run", kNeedsBotEnv, true},
  };
  constexpr auto kPause = 3s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = workDir("p1", c.condaYaml);
    auto manager =
        New(cfg_, files_, std::make_shared<testing::RealExecutor>(), std::make_shared<ContextCmd>(),
            probe_, std::make_shared<EnvCmd>(HostShellKind()),
            {.shell = HostShellKind(), .pauseAfterRun = kPause});
    auto details = std::make_shared<task::ExecutionDetails>();
    std::promise<void> scriptEnded;
    auto ended = scriptEnded.get_future();
    details->WatchScript(task::ExecutionDetails::ScriptPoint::Ended,
                         [&] { scriptEnded.set_value(); });
    ErrorPtr err;
    std::thread run(
        [&] { err = manager->Execute(Context(), "txn-p", OpenWork(work), "system", details); });

    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    // Well inside the pause: the run cannot have reached its removal yet.
    bool taken = false;
    for (auto end = std::chrono::steady_clock::now() + kPause - 1s;
         !taken && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      taken = hold(LockMode::Exclusive).has_value();
    }
    run.join();
    ASSERT_THAT(err, IsOk()) << logs_.Text();
    EXPECT_EQ(taken, !c.lockedThroughPause);
    EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
  }
}

TEST_F(EnvLockCondaTest, SeveralRequestsAtOnceAllSucceedWithTheirOwnResults) {
  // The install is an upgrade: it removes the whole installation folder, the base env included,
  // puts the new executable in place and builds the base env again.
  cfg_.Version = "99.0.0";
  struct Run {
    std::string name;
    const char* condaYaml;
    std::string env;
    std::shared_ptr<task::ExecutionDetails> details = std::make_shared<task::ExecutionDetails>();
    ErrorPtr err = nullptr;
  };
  std::vector<Run> runs{
      {"base1", kNoDeps, "base-rpa-env"},    {"base2", kNoDeps, "base-rpa-env"},
      {"base3", kNoDeps, "base-rpa-env"},    {"bot1", kNeedsBotEnv, "bot-rpa-env"},
      {"bot2", kNeedsBotEnv, "bot-rpa-env"},
  };
  for (auto& run : runs) {
    workDir(run.name, run.condaYaml);
  }
  const std::shared_ptr<Conda> manager = conda();

  qrp::testing::StartGate start(runs.size() + 1);
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (auto& run : runs) {
    threads.emplace_back([&, r = &run] {
      start.ArriveAndWait();
      auto [ctx, cancel] = Context::WithTimeout(Context(), 120s);
      r->err = manager->Execute(ctx, "txn-" + r->name, OpenWork(mm_.Scratch("work/" + r->name)),
                                "system", r->details, r->name);
    });
  }
  ErrorPtr installErr;
  threads.emplace_back([&] {
    start.ArriveAndWait();
    installErr = manager->Install("txn-install");
  });
  for (auto& t : threads) {
    t.join();
  }

  EXPECT_THAT(installErr, IsOk()) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("Successfully installed micromamba")) << logs_.Text();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_THAT(run.err, IsOk()) << logs_.Text();
    const std::string out = run.details->ScannerOutLogs();
    EXPECT_NE(out.find(mm_.EnvDir(run.env) + " " + run.name + " "), std::string::npos) << out;
  }
  // Nothing is left behind: the base env and the executable only, no bot env, no archive.
  std::vector<std::string> envs;
  for (const auto& entry : fs::directory_iterator(mm_.Root() + "/envs")) {
    envs.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(envs, std::vector<std::string>{"base-rpa-env"});
  EXPECT_TRUE(fs::exists(mm_.Executable()));
  EXPECT_FALSE(fs::exists(cfg_.DownloadPath + "/micromamba.tar.bz2"));
  // And the lock is free again.
  Result<std::optional<EnvLock>> after = EnvLock::TryAcquire(lockPath(), LockMode::Exclusive);
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE(after->has_value());
}

} // namespace
} // namespace qrp::conda
