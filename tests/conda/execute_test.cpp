// Running a bot script end to end against the stand-in micromamba: the environment choice,
// the script run with the environment's Python, the captured streams, and the bot env's life.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "conda/command/context_cmd.h"
#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "conda/env/env.h"
#include "conda/install/install_cmd.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "task/execution_result.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OpenWork;
using testing::StandinInstall;
using ::testing::StartsWith;

namespace fs = std::filesystem;

constexpr const char* kBaseEnv = R"(name: base
dependencies:
  - python=3.11.2
  - numpy=1.21.2=py39_0
  - requests=2.31.0
)";

class ExecuteTest : public ::testing::Test {
protected:
  explicit ExecuteTest(const std::string& rootName = "mm", const std::string& version = "")
      : mm_(rootName, version) {}

  void SetUp() override { mm_.CreateEnv("base-rpa-env", kBaseEnv); }

  std::shared_ptr<Conda>
  conda(std::chrono::milliseconds pause = std::chrono::milliseconds(0),
        std::shared_ptr<EnvProcessor> env = std::make_shared<EnvCmd>(HostShellKind())) const {
    config::Conda cfg;
    cfg.InstallationPath = mm_.Root();
    cfg.Executor.CondaFileName = "conda.yaml";
    cfg.Executor.ScriptFileName = "app.py";
    return New(cfg, nullptr, std::make_shared<testing::RealExecutor>(),
               std::make_shared<ContextCmd>(), nullptr, std::move(env),
               {.shell = HostShellKind(), .pauseAfterRun = pause});
  }

  // Writes the bot's files into a work folder and returns the folder.
  std::string workDir(const std::string& condaYaml, const std::string& rel = "work/e1",
                      int status = 0) const {
    mm_.Write(rel + "/app.py", testing::BotScript(status));
    mm_.Write(rel + "/conda.yaml", condaYaml);
    return mm_.Scratch(rel);
  }

  ErrorPtr execute(const std::string& dir, const std::string& context = "system") {
    return conda()->Execute(Context(), "txn-e", OpenWork(dir), context, details_, "A", "B");
  }

  testing::StandinInstall mm_;
  std::shared_ptr<task::ExecutionDetails> details_ = std::make_shared<task::ExecutionDetails>();
  qrp::testing::LogCapture logs_{log::LevelDebug};
};

TEST_F(ExecuteTest, RunsInTheBaseEnvWhenItHoldsEveryVersionedPackage) {
  // Same first two version parts with other build strings, and a bare name the base env lacks.
  for (const char* yaml :
       {"name: e1\n", "dependencies:\n  - numpy=1.21.7=other_0\n  - python=3.11\n  - flask\n"}) {
    logs_.Clear();
    ASSERT_THAT(execute(workDir(yaml)), IsOk()) << yaml << logs_.Text();
    const std::string out = details_->ScannerOutLogs();
    EXPECT_NE(out.find(StandinInstall::EnvPathEnd("base-rpa-env") + " "), std::string::npos) << out;
    EXPECT_NE(out.find(" A|B "), std::string::npos) << out;
    EXPECT_EQ(details_->ScannerErrLogs(), "to-stderr ");
    EXPECT_TRUE(logs_.Contains(R"(No new dependency, using base env: "base-rpa-env")"))
        << logs_.Text();
    EXPECT_TRUE(logs_.Contains("executing command: env activate & execute"));
    EXPECT_FALSE(logs_.Contains("Creating new env"));
    EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
  }
}

TEST_F(ExecuteTest, CreatesRunsInAndRemovesABotEnv) {
  ASSERT_THAT(execute(workDir("dependencies:\n  - python=3.11\n  - pandas=1.3.5\n")), IsOk())
      << logs_.Text();
  const std::string out = details_->ScannerOutLogs();
  EXPECT_NE(out.find(StandinInstall::EnvPathEnd("bot-rpa-env") + " "), std::string::npos) << out;
  EXPECT_TRUE(logs_.Contains(R"(Creating new env: "bot-rpa-env")")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains(R"(Successfully created new env: "bot-rpa-env")"));
  EXPECT_TRUE(logs_.Contains("executing command: base env cleanup"));
  EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env"))) << "removed after a successful run";
  EXPECT_TRUE(fs::exists(mm_.EnvDir("base-rpa-env")));
}

// The base env's exports through micromamba, counted; with `rebuildDuringFirst` its completion
// marker is written anew during the first, as by an install that built the base env again
// between a run's shared and exclusive hold of the lock.
class CountingEnv final : public EnvProcessor {
public:
  CountingEnv(std::string marker, bool rebuildDuringFirst)
      : marker_(std::move(marker)), rebuild_(rebuildDuringFirst) {}
  DependencyMap FindMissingDependencies(const DependencyMap& base,
                                        const DependencyMap& bot) override {
    return real_.FindMissingDependencies(base, bot);
  }
  Result<DependencyMap> GetBaseMicromambaEnvDeps(std::string_view transaction,
                                                 const std::string& installationPath,
                                                 const StepEnv& step) override {
    if (++exports == 1 && rebuild_) {
      std::ofstream(marker_, std::ios::trunc) << "built again\n";
    }
    return real_.GetBaseMicromambaEnvDeps(transaction, installationPath, step);
  }
  DependencyMap ParseMapDependencies(const std::vector<YAML::Node>& dependencies) override {
    return real_.ParseMapDependencies(dependencies);
  }
  int exports = 0;

private:
  EnvCmd real_{HostShellKind()};
  std::string marker_;
  bool rebuild_;
};

// A run that needs its own env takes the lock exclusive after choosing under the shared hold;
// it exports the base env again only when the base env was built again in between.
TEST_F(ExecuteTest, ABotEnvRunExportsTheBaseEnvAgainOnlyWhenItWasBuiltMeanwhile) {
  for (const bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt ? "built again" : "unchanged");
    auto env = std::make_shared<CountingEnv>(
        mm_.EnvDir("base-rpa-env") + "/" + std::string(kBaseEnvMarkerName), rebuilt);
    const std::string dir = workDir("dependencies:\n  - python=3.11\n  - pandas=1.3.5\n");
    auto details = std::make_shared<task::ExecutionDetails>();
    ASSERT_THAT(conda(std::chrono::milliseconds(0), env)
                    ->Execute(Context(), "txn-e", OpenWork(dir), "system", details),
                IsOk())
        << logs_.Text();
    EXPECT_EQ(env->exports, rebuilt ? 2 : 1);
    EXPECT_NE(details->ScannerOutLogs().find(StandinInstall::EnvPathEnd("bot-rpa-env")),
              std::string::npos);
  }
}

TEST_F(ExecuteTest, PausesAfterTheScriptRun) {
  constexpr std::chrono::milliseconds pause(400);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_THAT(conda(pause)->Execute(Context(), "txn-e", OpenWork(workDir("name: e1\n")), "system",
                                    details_),
              IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - start, pause);
}

// Without a pause set by the caller, the configured one is taken: 0 is none at all, unlike an
// unset one (5 seconds).
TEST_F(ExecuteTest, PausesAsConfigured) {
  for (const int64_t configured : {1, 0}) {
    config::Conda cfg;
    cfg.InstallationPath = mm_.Root();
    cfg.Executor.CondaFileName = "conda.yaml";
    cfg.Executor.ScriptFileName = "app.py";
    cfg.Executor.PauseAfterRunInSeconds = configured;
    const auto manager =
        New(cfg, nullptr, std::make_shared<testing::RealExecutor>(), std::make_shared<ContextCmd>(),
            nullptr, std::make_shared<EnvCmd>(HostShellKind()), {.shell = HostShellKind()});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_THAT(
        manager->Execute(Context(), "txn-p", OpenWork(workDir("name: e1\n")), "system", details_),
        IsOk());
    const auto took = std::chrono::steady_clock::now() - start;
    if (configured > 0) {
      EXPECT_GE(took, std::chrono::seconds(configured));
    } else {
      EXPECT_LT(took, std::chrono::seconds(config::DefaultPauseAfterRunInSeconds));
    }
  }
}

// The shell starts in the folder the run holds open, not in whatever its path names once the
// bot's user has had a chance to move things (Windows refuses to move a folder held open).
TEST_F(ExecuteTest, TheBotStartsInTheFolderTheRunHoldsWhateverItsPathNamesLater) {
  const std::string dir = workDir("name: e1\n");
  mm_.Write("work/e1/app.py",
            testing::HostText("print('from the held folder')", "out from the held folder"));
  files::Folder held = OpenWork(dir);
  std::error_code moved;
  fs::rename(dir, dir + "-moved", moved);
  if (moved) {
    EXPECT_EQ(HostShellKind(), ShellKind::Windows) << moved.message();
  } else {
    mm_.Write("work/e1/app.py", testing::HostText("print('from the folder put in its place')",
                                                  "out from the folder put in its place"));
    mm_.Write("work/e1/conda.yaml", "name: e1\n");
  }
  ASSERT_THAT(conda()->Execute(Context(), "txn-e", std::move(held), "system", details_), IsOk())
      << logs_.Text();
  EXPECT_THAT(details_->ScannerOutLogs(), HasSubstr("from the held folder"));
  EXPECT_THAT(details_->ScannerOutLogs(), Not(HasSubstr("put in its place")));
}

TEST_F(ExecuteTest, FailingScriptKeepsTheBotEnvAndItsOutput) {
  const std::string dir = workDir("dependencies:\n  - pip:\n    - openpyxl==3.0.9\n", "work/e1", 3);
  ErrorPtr err = execute(dir);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(),
            "code: CondaError, message: failed to execute command, error: exit status 3");
  EXPECT_NE(details_->ScannerOutLogs().find(StandinInstall::EnvPathEnd("bot-rpa-env") + " "),
            std::string::npos);
  EXPECT_EQ(details_->ScannerErrLogs(), "to-stderr ");
  EXPECT_TRUE(fs::exists(mm_.EnvDir("bot-rpa-env")));
}

TEST_F(ExecuteTest, FailedRemovalFailsASuccessfulRun) {
  mm_.Write("mm/standin-fail-remove", "");
  ErrorPtr err = execute(workDir("dependencies:\n  - pandas=1.3.5\n"));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, HasErrorText(StartsWith(
                       "code: MicromambaError, message: failed to remove base env, error: "
                       "code: CondaError, message: failed to execute command")));
  EXPECT_NE(details_->ScannerOutLogs().find(" A|B "), std::string::npos);
}

TEST_F(ExecuteTest, EnvironmentFailuresStopBeforeTheScript) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;
    std::string wantError; // the message below "failed to verify or create bot env"
    std::string wantLog;
  };
  const Case cases[] = {
      {"creation fails", [&] { return workDir("dependencies:\n  - fail-me=1.0\n"); },
       "code: MicromambaError, message: failed to create bot env, error: exit status 1",
       "BotEnv Error during bot env creation: exit status 1"},
      // micromamba's reason is in the log and in the answer.
      {"creation fails, with micromamba's reason",
       [&] { return workDir("dependencies:\n  - fail-me=1.0\n"); },
       "code: MicromambaError, message: failed to create bot env, error: exit status 1; "
       "micromamba's error output ends with: critical libmamba nothing provides",
       "MicromambaOutput bot env creation failed (exit status 1); its error output ends with: "
       "\"critical libmamba nothing provides"},
      {"file missing",
       [&] {
         const std::string dir = workDir("");
         fs::remove(dir + "/conda.yaml");
         return dir;
       },
       "code: MicromambaError, message: failed to get dependecies for bot conda file, error: open ",
       "BotEnv Error reading bot conda file: open "},
      {"file not an environment", [&] { return workDir("dependencies: {a: 1}\n"); },
       "code: MicromambaError, message: failed to get dependecies for bot conda file, error: yaml",
       "BotEnv Error unmarshaling bot conda file: yaml"},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    details_->SetLogs("", "");
    ErrorPtr err = execute(c.setup());
    ASSERT_NE(err, nullptr) << c.name;
    const std::string prefix =
        "code: MicromambaError, message: failed to verify or create bot env, error: ";
    EXPECT_THAT(err, HasErrorText(StartsWith(prefix + c.wantError))) << c.name;
    EXPECT_TRUE(logs_.Contains(c.wantLog)) << c.name << ": " << logs_.Text();
    EXPECT_FALSE(logs_.Contains("executing command")) << c.name;
    EXPECT_EQ(details_->ScannerOutLogs(), "") << c.name;
  }
}

// micromamba exports an environment it cannot find as one without packages (status 0), so the
// run goes ahead in the base env and fails at its activation, whose reason reaches the run's
// error output.
// Lines of a file the stand-in appends to.
std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// micromamba makes the env from a copy of the bot's file, as the run read it once, in the run's
// own temporary folder; every micromamba process of the run (the bot's activation included)
// keeps its temporary files there.
TEST_F(ExecuteTest, MicromambaReadsACopyOfTheBotsFileAndKeepsToTheRunsTemporaryFolder) {
  if (HostShellKind() == ShellKind::Windows) {
    GTEST_SKIP() << "the Windows stand-in keeps no record of its temporary folder";
  }
  std::ofstream(mm_.Root() + "/standin-calls.log").flush();
  std::ofstream(mm_.Root() + "/standin-temp.log").flush();
  const std::string dir = workDir("dependencies:\n  - python=3.11\n  - pandas=1.3.5\n");
  ASSERT_THAT(execute(dir), IsOk()) << logs_.Text();
  const std::string temp = dir + "/tmp";
  EXPECT_THAT(
      lines(mm_.Root() + "/standin-calls.log"),
      ::testing::Contains(HasSubstr("env create -f " + temp + "/conda.yaml -n bot-rpa-env")));
  const std::vector<std::string> seen = lines(mm_.Root() + "/standin-temp.log");
  const std::string variables = Sprintf(" TMP=%s TEMP=%s TMPDIR=%s", temp, temp, temp);
  for (const char* step : {"env export", "env create", "shell activate", "env remove"}) {
    EXPECT_THAT(seen, ::testing::Contains(StartsWith(step))) << step;
  }
  for (const std::string& line : seen) {
    EXPECT_THAT(line, ::testing::EndsWith(variables));
  }
}

// The bot's file is read through the held work folder: a link in its place is not followed.
TEST_F(ExecuteTest, ALinkInPlaceOfTheBotsFileIsNotFollowed) {
  if (HostShellKind() == ShellKind::Windows) {
    GTEST_SKIP() << "making a link needs a privilege a Windows run may lack";
  }
  const std::string dir = workDir("");
  const std::string elsewhere = mm_.Write("elsewhere.yaml", "dependencies:\n  - pandas=1.3.5\n");
  fs::remove(dir + "/conda.yaml");
  fs::create_symlink(elsewhere, dir + "/conda.yaml");
  ErrorPtr err = execute(dir);
  EXPECT_THAT(err, HasErrorText(HasSubstr("failed to get dependecies for bot conda file")));
  EXPECT_FALSE(logs_.Contains("Creating new env")) << logs_.Text();
}

// A micromamba step of the preparation that never ends (an export or an env creation waiting
// on a channel) is ended at the preparation's bound, and the run fails naming it.
TEST_F(ExecuteTest, AHungStepOfThePreparationIsEndedAtItsBound) {
  if (HostShellKind() == ShellKind::Windows) {
    GTEST_SKIP() << "the Windows stand-in has no hang control";
  }
  struct Case {
    const char* control;
    const char* yaml;
    const char* step;
  };
  for (const Case& c :
       {Case{"standin-hang-export", "name: e1\n", "base env export"},
        Case{"standin-hang-create", "dependencies:\n  - python=3.11\n  - pandas=1.3.5\n",
             "bot env creation"}}) {
    const std::string control = mm_.Root() + "/" + c.control;
    std::ofstream(control).flush();
    config::Conda cfg;
    cfg.InstallationPath = mm_.Root();
    cfg.Executor.CondaFileName = "conda.yaml";
    cfg.Executor.ScriptFileName = "app.py";
    cfg.Executor.PrepareTimeoutInSeconds = 1;
    const auto manager =
        New(cfg, nullptr, std::make_shared<testing::RealExecutor>(), std::make_shared<ContextCmd>(),
            nullptr, std::make_shared<EnvCmd>(HostShellKind()),
            {.shell = HostShellKind(), .pauseAfterRun = std::chrono::milliseconds(0)});
    ErrorPtr err =
        manager->Execute(Context(), "txn-h", OpenWork(workDir(c.yaml)), "system", details_);
    EXPECT_THAT(err, HasErrorText(HasSubstr(
                         std::string(c.step) +
                         " was ended: the run's preparation took longer than its bound of 1 "
                         "seconds (conda.executor.prepareTimeoutInSeconds)")))
        << c.control;
    EXPECT_EQ(details_->ScannerOutLogs().find(" A|B "), std::string::npos) << "the bot ran";
    fs::remove(control);
  }
}

// Without the base env (never built, or removed with a failed rebuild) nothing can run: every
// run fails before micromamba starts, saying what is missing and that an install request mends
// it; without micromamba itself, it says that.
// Without a base env a bot that would run in it fails naming the remedy, before its script
// starts; one with dependencies of its own gets its own env as before; without micromamba every
// run fails naming the remedy.
TEST_F(ExecuteTest, MissingBaseEnvFailsTheRunsThatNeedItNamingTheRemedy) {
  fs::remove_all(mm_.EnvDir("base-rpa-env"));
  ErrorPtr err = execute(workDir("name: e1\n"));
  EXPECT_THAT(err, HasErrorText(HasSubstr(
                       "message: failed to verify or create bot env, error: the base env " +
                       mm_.EnvDir("base-rpa-env") +
                       " does not exist: an install request (/rpa/install) with "
                       "conda.baseDependencies configured builds it")));
  EXPECT_TRUE(logs_.HasLine({"txn-e", "BaseEnv", "the base env "})) << logs_.Text();
  EXPECT_EQ(details_->ScannerOutLogs().find(" A|B "), std::string::npos) << "the bot ran";

  logs_.Clear();
  EXPECT_THAT(execute(workDir("dependencies:\n  - python=3.11\n  - pandas=1.3.5\n")), IsOk());
  EXPECT_TRUE(logs_.Contains("Creating new env")) << logs_.Text();

  fs::remove(mm_.Executable());
  for (const char* yaml : {"name: e1\n", "dependencies:\n  - python=3.11\n  - pandas=1.3.5\n"}) {
    std::ofstream(mm_.Root() + "/standin-calls.log").flush();
    err = execute(workDir(yaml));
    EXPECT_THAT(err, HasErrorText(HasSubstr("micromamba is not installed (" + mm_.Executable() +
                                            " is missing): an install request (/rpa/install) "
                                            "installs it and builds the base env")))
        << yaml;
    std::ifstream calls(mm_.Root() + "/standin-calls.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(calls), {}), "") << "micromamba ran";
  }
}

TEST_F(ExecuteTest, BaseEnvWithoutItsCompletionMarkerFailsEveryRunBeforeAnythingStarts) {
  // Left by an install that was cut short: its package list may be a part of the configured one.
  fs::remove(mm_.EnvDir("base-rpa-env") + "/" + std::string(kBaseEnvMarkerName));
  for (const char* yaml : {"name: e1\n", "dependencies:\n  - python=3.11\n  - pandas=1.3.5\n"}) {
    logs_.Clear();
    ErrorPtr err = execute(workDir(yaml));
    EXPECT_THAT(err, HasErrorText(HasSubstr("failed to verify or create bot env")));
    EXPECT_THAT(
        err, HasErrorText(HasSubstr("base env " + mm_.EnvDir("base-rpa-env") + " is incomplete")));
    EXPECT_EQ(details_->ScannerOutLogs().find(" A|B "), std::string::npos) << "the bot ran";
    EXPECT_FALSE(logs_.Contains("Creating new env")) << logs_.Text();
  }
}

TEST_F(ExecuteTest, UnknownExecutionContextIsRefused) {
  ErrorPtr err = execute(workDir("name: e1\n"), "System");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, ErrorIs(errExecutionContextNotExist()));
  EXPECT_EQ(details_->ScannerOutLogs(), "");
}

// Inputs past the shell's argument limit are refused before anything starts, with the size and
// the limit, instead of the start failing (E2BIG) or cmd cutting the line.
TEST_F(ExecuteTest, InputsBeyondTheShellsLimitAreRefusedBeforeTheStart) {
  const ShellKind shell = HostShellKind();
  const size_t limit = ShellTextLimit(shell);
  const std::string dir = workDir("name: e1\n");
  const std::string big(limit, 'Q');
  ErrorPtr err = conda()->Execute(Context(), "txn-e", OpenWork(dir), "system", details_, big);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, HasErrorText(HasSubstr("failed to start command execution")));
  const std::string n = std::to_string(limit);
  EXPECT_THAT(err, HasErrorText(HasSubstr(testing::HostText(
                       "bytes long, over the limit of " + n + " bytes for the argument of sh -c",
                       "characters long, over cmd's limit of " + n + " characters"))));
  EXPECT_FALSE(logs_.Contains("executing command: env activate & execute")) << logs_.Text();
  EXPECT_EQ(details_->ScannerOutLogs(), "");

  // Just below the limit the run goes ahead.
  const std::string line = JoinCommands(
      std::vector<std::string>{ActivateCmd(shell, mm_.Root()), EnvActivateCmd(kBaseEnvName),
                               ScriptRunCmd(shell, "app.py", {}), EnvDeactivateCmd()});
  const std::string fits(limit - line.size(), 'Q');
  ASSERT_THAT(conda()->Execute(Context(), "txn-e", OpenWork(dir), "system", details_, fits), IsOk())
      << logs_.Text();
  EXPECT_NE(details_->ScannerOutLogs().find(StandinInstall::EnvPathEnd("base-rpa-env")),
            std::string::npos);
}

// A 2.x micromamba: the hook takes no -p, the export is indented and lists the base env's pip
// packages, which the bot's pip entries are compared with.
class ExecuteWith2xTest : public ExecuteTest {
protected:
  ExecuteWith2xTest() : ExecuteTest("mm two", "2.8.1") {}
  void SetUp() override {
    mm_.CreateEnv("base-rpa-env", std::string(kBaseEnv) + "  - pip:\n    - openpyxl==3.0.9\n");
  }
};

TEST_F(ExecuteWith2xTest, ChoosesTheEnvByTheIndentedExportAndItsPipList) {
  struct Case {
    const char* yaml;
    const char* env;
  };
  const Case cases[] = {
      {"dependencies:\n  - python=3.11\n  - pip:\n    - openpyxl==3.0.10\n", "base-rpa-env"},
      {"dependencies:\n  - pip:\n    - openpyxl==3.1.2\n", "bot-rpa-env"},
      {"dependencies:\n  - pandas=1.3.5\n", "bot-rpa-env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    logs_.Clear();
    ASSERT_THAT(execute(workDir(c.yaml)), IsOk()) << logs_.Text();
    const std::string out = details_->ScannerOutLogs();
    EXPECT_NE(out.find(StandinInstall::EnvPathEnd(c.env) + " A|B "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
  }
}

class ExecuteWithBlanksTest : public ExecuteTest {
protected:
  ExecuteWithBlanksTest() : ExecuteTest("my mm") {}
};

TEST_F(ExecuteWithBlanksTest, PathsWithBlanksWork) {
  ASSERT_THAT(execute(workDir("dependencies:\n  - pandas=1.3.5\n", "my work/e 1")), IsOk())
      << logs_.Text();
  EXPECT_NE(
      details_->ScannerOutLogs().find("my mm" + StandinInstall::EnvPathEnd("bot-rpa-env") + " "),
      std::string::npos)
      << details_->ScannerOutLogs();
  EXPECT_FALSE(fs::exists(mm_.EnvDir("bot-rpa-env")));
}

} // namespace
} // namespace qrp::conda
