// The base environment kept in step with the configured base dependencies: which micromamba
// runs each disk state leads to, what the base deps file holds afterwards, and how each failure
// is reported on the first build and on a rebuild. Micromamba runs are recorded, not started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/base64.h"
#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "conda/install/install_cmd.h"
#include "process/process.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> messages(ErrorPtr err) {
  std::vector<std::string> out;
  for (; err; err = err->Cause()) {
    if (auto service = std::dynamic_pointer_cast<const ServiceError>(err)) {
      out.push_back(service->ErrorMessage());
    }
  }
  return out;
}

// Records the shell text of each run and answers with the next queued result (then success).
class RecordingProcessor final : public ContextProcessor {
public:
  ErrorPtr Run(std::string_view transaction, process::Cmd& cmd,
               const std::shared_ptr<task::ExecutionDetails>& details) override {
    EXPECT_EQ(details, nullptr) << "base env runs capture into no details record";
    transactions.emplace_back(transaction);
    texts.push_back(cmd.Args().empty() ? "" : cmd.Args().back());
    envs.push_back(cmd.GetEnvChanges());
    // The environment file micromamba is told to read, as it stands while micromamba runs.
    if (const size_t f = texts.back().find(" -f "); f != std::string::npos) {
      const size_t start = f + 4;
      const std::string file = texts.back().substr(start, texts.back().find(' ', start) - start);
      std::ifstream in(file, std::ios::binary);
      copies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ErrorPtr next;
    if (!results.empty()) {
      next = results.front();
      results.pop_front();
    }
    // What micromamba leaves: a created env's folder, a removed env's folder gone.
    if (!next && !envFolder.empty()) {
      const std::string kind = texts.back();
      if (kind.find("env create") != std::string::npos) {
        std::filesystem::create_directories(envFolder);
      } else if (kind.find("env remove") != std::string::npos) {
        std::filesystem::remove_all(envFolder);
      }
    }
    return next;
  }
  std::deque<ErrorPtr> results;
  std::vector<std::string> transactions, texts;
  std::vector<process::EnvChanges> envs;
  std::vector<std::string> copies;
  std::string envFolder; // empty: nothing happens on disk
};

// Which of the two micromamba runs a recorded text is (the executable before the words is
// quoted or not, as the host's temporary path needs).
std::string runKind(const std::string& text) {
  if (text.find(" env remove -n base-rpa-env -y") != std::string::npos) {
    return "remove";
  }
  if (text.find(" env create -f") != std::string::npos) {
    return "create";
  }
  return "other: " + text;
}

class BaseEnvTest : public ::testing::Test {
protected:
  BaseEnvTest() {
    cfg_.DownloadPath = dir_.Path("dl");
    cfg_.InstallationPath = dir_.Path("mm");
    cfg_.Executor.CondaFileName = "conda.yaml";
    std::filesystem::create_directories(cfg_.DownloadPath);
  }

  std::shared_ptr<Conda> manager() {
    return New(cfg_, nullptr, executor_, processor_, std::make_shared<InstallCmd>(ShellKind::Posix),
               nullptr, Options{.shell = ShellKind::Posix});
  }
  std::string depsFile() const { return cfg_.DownloadPath + "/conda.yaml"; }
  std::string envFolder() const { return cfg_.InstallationPath + "/envs/base-rpa-env"; }
  std::string marker() const { return envFolder() + "/qrp-base-env.complete"; }
  // A base env that was built to its end.
  void makeCompleteEnv() const {
    std::filesystem::create_directories(envFolder());
    std::ofstream(marker()).flush();
  }
  std::shared_ptr<RecordingProcessor> newProcessor() const {
    auto p = std::make_shared<RecordingProcessor>();
    p->envFolder = envFolder();
    return p;
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& t : processor_->texts) {
      out.push_back(runKind(t));
    }
    return out;
  }

  qrp::testing::TempDir dir_;
  config::Conda cfg_;
  std::shared_ptr<testing::FakeExecutor> executor_ = std::make_shared<testing::FakeExecutor>();
  std::shared_ptr<RecordingProcessor> processor_ = newProcessor();
  qrp::testing::LogCapture cap_{log::LevelDebug};
};

const std::string kDeps = "name: base\ndependencies:\n  - python=3.11\n";
const std::string kOldDeps = "name: base\ndependencies:\n  - python=3.9\n";

enum class Env { None, Complete, Incomplete };

struct StateCase {
  const char* name;
  Env env;
  std::optional<std::string> storedFile; // content of the base deps file before
  std::string configured;                // "baseDependencies"
  std::vector<std::string> runs;
  std::optional<std::string> fileAfter;
  std::vector<std::string> lines;
};

TEST_F(BaseEnvTest, EachStateOnDiskLeadsToItsRuns) {
  const std::string encoded = Base64Encode(kDeps);
  // Decodes to kDeps, but is not the standard form of those bytes.
  std::string wrapped = encoded;
  wrapped.insert(8, "\r\n");
  const std::vector<StateCase> cases = {
      {"nothing configured",
       Env::None,
       std::nullopt,
       "",
       {},
       std::nullopt,
       {"validating base env dependencies", "empty BaseDependencies from config, skipping update"}},
      {"no base env",
       Env::None,
       std::nullopt,
       encoded,
       {"create"},
       kDeps,
       {"validating base env dependencies", "creating new base env",
        "executing command: base env creation"}},
      {"no base env, an old file",
       Env::None,
       kOldDeps,
       encoded,
       {"create"},
       kDeps,
       {"creating new base env"}},
      {"same file",
       Env::Complete,
       kDeps,
       encoded,
       {},
       kDeps,
       {"base env is the same, no need to update"}},
      {"other file",
       Env::Complete,
       kOldDeps,
       encoded,
       {"remove", "create"},
       kDeps,
       {"removing old base env", "executing command: base env cleanup", "creating new base env",
        "executing command: base env creation", "base env updated without errors"}},
      {"file missing",
       Env::Complete,
       std::nullopt,
       encoded,
       {"remove", "create"},
       kDeps,
       {"removing old base env", "base env updated without errors"}},
      {"configured text with a line break",
       Env::Complete,
       kDeps,
       wrapped,
       {"remove", "create"},
       kDeps,
       {"base env updated without errors"}},
      // Its build or removal was cut short: the same file does not make it usable. It is
      // removed by the plugin (micromamba may not take it for an env) and built again.
      {"same file, no marker",
       Env::Incomplete,
       kDeps,
       encoded,
       {"create"},
       kDeps,
       {"creating new base env", "executing command: base env creation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cfg_.InstallationPath);
    std::filesystem::remove(depsFile());
    if (c.env == Env::Complete) {
      makeCompleteEnv();
    } else if (c.env == Env::Incomplete) {
      std::filesystem::create_directories(envFolder() + "/lib/half-written");
    }
    if (c.storedFile) {
      dir_.Write("dl/conda.yaml", *c.storedFile);
    }
    cfg_.BaseDependencies = c.configured;
    processor_ = newProcessor();
    executor_ = std::make_shared<testing::FakeExecutor>();
    cap_.Clear();

    EXPECT_THAT(manager()->validateBaseEnv("txn-b"), IsOk());

    EXPECT_THAT(runs(), ElementsAreArray(c.runs));
    for (const auto& call : executor_->calls) {
      EXPECT_EQ(call.kind, "system");
    }
    for (const auto& t : processor_->transactions) {
      EXPECT_EQ(t, "txn-b");
    }
    if (c.fileAfter) {
      EXPECT_EQ(dir_.Read("dl/conda.yaml"), *c.fileAfter);
    } else {
      EXPECT_FALSE(std::filesystem::exists(depsFile()));
    }
    for (const auto& line : c.lines) {
      EXPECT_TRUE(cap_.HasLine({"txn-b", line})) << line << "\n" << cap_.Text();
    }
    EXPECT_EQ(cap_.HasLine({"txn-b", "is incomplete (an interrupted build or removal)"}),
              c.env == Env::Incomplete);
    // Whatever the way there, a configured base env ends complete and only then marked.
    EXPECT_EQ(std::filesystem::exists(marker()), !c.configured.empty());
    EXPECT_FALSE(std::filesystem::exists(envFolder() + "/lib/half-written"));
  }
}

TEST_F(BaseEnvTest, CreationRunsTheCreateCommandByTheExecutablesPathWithTheRoot) {
  // The Windows texts are pure, so they are checked byte for byte on any host.
  cfg_.InstallationPath = R"(C:\Tools\mm)";
  cfg_.BaseDependencies = Base64Encode(kDeps);
  struct FakeWriter final : InstallProcessor {
    Result<std::string> GetCurrentBaseDepsEncoded(const std::string&) override { return ""; }
    Result<std::string> GetMicromambaVersion(std::string_view, const std::string&) override {
      return "";
    }
    ErrorPtr InstallMicromamba(std::string_view, files::HeldFile&, const std::string&) override {
      return nullptr;
    }
    ErrorPtr UninstallMicromamba(const config::Conda&) override { return nullptr; }
    ErrorPtr UninstallMiniConda(const config::Conda&) override { return nullptr; }
    ErrorPtr WriteBaseEnvDependencies(std::string_view, const std::string& path,
                                      std::string_view bytes) override {
      written.emplace_back(path, bytes);
      return nullptr;
    }
    std::vector<std::pair<std::string, std::string>> written;
  };
  auto writer = std::make_shared<FakeWriter>();
  auto conda = New(cfg_, nullptr, executor_, processor_, writer, nullptr,
                   Options{.shell = ShellKind::Windows});

  // Nothing makes C:\Tools\mm\envs\base-rpa-env on this host: a create that "succeeds" without
  // leaving the env is a failure, and nothing is marked complete.
  ErrorPtr err = conda->validateBaseEnv("txn-w");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, HasErrorText(HasSubstr(
                       R"(micromamba reported success, but C:\Tools\mm\envs\base-rpa-env )"
                       R"(does not exist)")));

  EXPECT_THAT(writer->written,
              ElementsAre(std::pair<std::string, std::string>(
                  JoinPath(ShellKind::Windows, cfg_.DownloadPath, "conda.yaml"), kDeps)));
  ASSERT_EQ(executor_->calls.size(), 1u);
  EXPECT_EQ(executor_->calls[0].kind, "system");
  EXPECT_EQ(executor_->calls[0].program, "cmd");
  EXPECT_EQ(executor_->calls[0].arg1, "/c");
  // No activation: the executable is started by its path, told the root twice. It reads a copy
  // of the decoded bytes in the step's own temporary folder, and is told where the cmd shim is so
  // that it leaves the hook's scripts alone.
  const std::string temp =
      (std::filesystem::path(cfg_.DownloadPath) / "micromamba-tmp").make_preferred().string();
  const std::string file =
      (std::filesystem::path(temp) / "base-env.yaml").make_preferred().string();
  EXPECT_EQ(executor_->calls[0].arg2, R"(C:\Tools\mm\micromamba.exe env create -f )" + file +
                                          R"( -n base-rpa-env -y -q -r C:\Tools\mm )");
  ASSERT_EQ(processor_->envs.size(), 1u);
  EXPECT_THAT(processor_->envs[0].set,
              ElementsAre(R"(MAMBA_ROOT_PREFIX=C:\Tools\mm)",
                          R"(CONDA_BAT=C:\Tools\mm\condabin\micromamba.bat)", "TMP=" + temp,
                          "TEMP=" + temp, "TMPDIR=" + temp));
  EXPECT_EQ(processor_->copies, std::vector<std::string>{kDeps});
  EXPECT_FALSE(std::filesystem::exists(temp)) << "the step's temporary folder goes with it";
}

struct FailureCase {
  const char* name;
  bool envExists;
  std::string configured;
  std::deque<bool> runFails; // per run, in order
  std::vector<std::string> runs;
  std::vector<std::string> messages;
  std::vector<std::string> errorLine; // code and message start; empty: none of this Part
};

TEST_F(BaseEnvTest, FailuresAreWrappedByWhereTheyHappened) {
  const std::string encoded = Base64Encode(kDeps);
  std::string unpadded = Base64Encode("ab");
  unpadded.pop_back(); // "YWI" without its "="
  const std::vector<FailureCase> cases = {
      {"bad Base64, first build",
       false,
       unpadded,
       {},
       {},
       {"failed to decode base dependencies"},
       {"DecodeBaseEnv", "Error during base env deps decoding: illegal base64 data"}},
      {"bad Base64, rebuild",
       true,
       unpadded,
       {},
       {"remove"},
       {"failed to create base env", "failed to decode base dependencies"},
       {"DecodeBaseEnv", "Error during base env deps decoding: "}},
      {"creation fails, first build",
       false,
       encoded,
       {true},
       {"create"},
       {"failed to create base env", "failed to execute command"},
       {"BaseEnv", "Error during base env creation: code: CondaError"}},
      {"creation fails, rebuild",
       true,
       encoded,
       {false, true},
       {"remove", "create"},
       {"failed to create base env", "failed to create base env", "failed to execute command"},
       {"BaseEnv", "Error during base env creation: "}},
      {"removal fails",
       true,
       encoded,
       {true},
       {"remove"},
       {"failed to remove base env", "failed to remove base env", "failed to execute command"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cfg_.InstallationPath);
    dir_.Write("dl/conda.yaml", kOldDeps);
    if (c.envExists) {
      makeCompleteEnv();
    }
    cfg_.BaseDependencies = c.configured;
    processor_ = newProcessor();
    for (bool fails : c.runFails) {
      processor_->results.push_back(fails
                                        ? NewServiceError("CondaError", "failed to execute command",
                                                          NewError("exit status 1"))
                                        : nullptr);
    }
    cap_.Clear();

    ErrorPtr err = manager()->validateBaseEnv("txn-f");

    ASSERT_NE(err, nullptr);
    EXPECT_EQ(AsError<ServiceError>(err)->ErrorCode(), "MicromambaError");
    EXPECT_THAT(messages(err), ElementsAreArray(c.messages));
    EXPECT_THAT(runs(), ElementsAreArray(c.runs));
    if (!c.errorLine.empty()) {
      EXPECT_TRUE(cap_.HasLine({"txn-f", c.errorLine[0], c.errorLine[1]})) << cap_.Text();
    }
    // The marker went first on a rebuild and comes back only with a finished build.
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
}

TEST_F(BaseEnvTest, FileProblemsStopBeforeMicromambaRuns) {
  cfg_.BaseDependencies = Base64Encode(kDeps);

  // The base deps file cannot be read (a folder stands in its place).
  makeCompleteEnv();
  std::filesystem::create_directories(depsFile());
  ErrorPtr err = manager()->validateBaseEnv("txn-r");
  EXPECT_THAT(messages(err), ElementsAre("failed to get old base dependencies",
                                         "failed to get current base dependencies"));
  EXPECT_TRUE(cap_.HasLine({"txn-r", "GetOldBaseDepsFile",
                            "error during getting old base deps file: code: MicromambaError"}));

  // The base deps file cannot be created (the download folder is missing).
  std::filesystem::remove_all(cfg_.InstallationPath);
  std::filesystem::remove_all(cfg_.DownloadPath);
  cap_.Clear();
  err = manager()->validateBaseEnv("txn-c");
  EXPECT_THAT(messages(err), ElementsAre("failed to write base dependencies into file",
                                         "failed to create base env file"));
  EXPECT_TRUE(
      cap_.HasLine({"txn-c", "CreateBaseEnvDeps", "Error during creating base env deps: "}));

  EXPECT_THAT(processor_->texts, IsEmpty());
}

} // namespace
} // namespace qrp::conda
