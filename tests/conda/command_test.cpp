// Running a command sequence through the executor: context choice, errors, logging, and the
// manager's derived texts.
#include <gtest/gtest.h>

#include <chrono>

#include "conda/command/command.h"
#include "conda/command/context_cmd.h"
#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;
using testing::FakeContextProcessor;
using testing::FakeExecutor;

struct Rig {
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeContextProcessor> processor = std::make_shared<FakeContextProcessor>();

  Command command(std::string executionContext) {
    return newCommand("unit run", {"echo one", "echo two"}, processor, Context(), "txn-1", executor,
                      std::move(executionContext), "cmd", "/c",
                      std::make_shared<task::ExecutionDetails>());
  }
};

TEST(CommandExecute, UnknownExecutionContextStartsNothing) {
  for (const char* context : {"User", "SYSTEM", "", "admin"}) {
    Rig rig;
    qrp::testing::LogCapture logs;
    ErrorPtr err = rig.command(context).execute();
    ASSERT_NE(err, nullptr) << context;
    EXPECT_EQ(err->Text(), "code: CondaError, message: provided execution context not found, "
                           "error: provided context execution does not exist");
    EXPECT_THAT(err, ErrorIs(errExecutionContextNotExist()));
    EXPECT_TRUE(rig.executor->calls.empty());
    EXPECT_TRUE(rig.processor->runs.empty());
    EXPECT_EQ(logs.Text(), "");
  }
}

TEST(CommandExecute, ChoosesTheExecutorOperationAndPassesTheJoinedText) {
  for (const char* context : {"user", "system"}) {
    Rig rig;
    rig.processor->result = NewError("processor result");
    qrp::testing::LogCapture logs;
    Command command = rig.command(context);
    ErrorPtr err = command.execute();
    EXPECT_EQ(err, rig.processor->result) << "the processor's result comes back unchanged";
    ASSERT_EQ(rig.executor->calls.size(), 1U);
    const auto& call = rig.executor->calls[0];
    EXPECT_EQ(call.kind, context);
    EXPECT_EQ(call.program, "cmd");
    EXPECT_EQ(call.arg1, "/c");
    EXPECT_EQ(call.arg2, "echo one && echo two");
    ASSERT_EQ(rig.processor->runs.size(), 1U);
    EXPECT_EQ(rig.processor->runs[0].transaction, "txn-1");
    EXPECT_EQ(rig.processor->runs[0].details, command.details);
    EXPECT_FALSE(rig.processor->runs[0].rawCommandLine.has_value());
    EXPECT_TRUE(rig.processor->runs[0].env.Empty()) << "no micromamba command";
    EXPECT_TRUE(logs.Contains("executing command: unit run"));
    EXPECT_FALSE(logs.Contains("echo one")) << "command texts are never logged";
  }
}

TEST(CommandExecute, QuotedWindowsTextTravelsAsRawCommandLine) {
  Rig rig;
  Command command = rig.command("system");
  command.commands = {R"("C:\Program Files\mm\micromamba.exe" --version)"};
  ASSERT_THAT(command.execute(), IsOk());
  ASSERT_EQ(rig.processor->runs.size(), 1U);
  EXPECT_EQ(rig.processor->runs[0].rawCommandLine,
            R"(cmd /c ""C:\Program Files\mm\micromamba.exe" --version")");
}

// The user's run gets the root on top of the user's own environment, exactly as the system's
// run gets it on top of the plugin's: the changes travel with the prepared process.
TEST(CommandExecute, MicromambaEnvironmentReachesBothKindsOfRun) {
  for (const char* context : {"user", "system"}) {
    Rig rig;
    Command command = rig.command(context);
    command.env = MicromambaEnv(ShellKind::Windows, R"(C:\Program Files\mm)");
    ASSERT_THAT(command.execute(), IsOk());
    ASSERT_EQ(rig.processor->runs.size(), 1U);
    EXPECT_EQ(rig.processor->runs[0].env.set, command.env.set) << context;
    EXPECT_EQ(rig.processor->runs[0].env.unset, command.env.unset) << context;
  }
  const Command direct =
      newMicromambaCommand("check version", {"x"}, ShellKind::Posix, "/opt/my mm");
  EXPECT_EQ(newDirectCmd(direct)->GetEnvChanges().set,
            std::vector<std::string>{"MAMBA_ROOT_PREFIX=/opt/my mm"});
}

TEST(CommandExecute, ExecutorFailureIsWrapped) {
  Rig rig;
  rig.executor->failWith = NewError("no active session");
  ErrorPtr err = rig.command("user").execute();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(),
            "code: CondaError, message: failed to to create the command, error: no active session");
  EXPECT_THAT(err, ErrorIs(rig.executor->failWith));
  EXPECT_TRUE(rig.processor->runs.empty());
}

TEST(CommandDefaults, DefaultCommandUsesAFreshContextCmd) {
  const Command command = newDefaultCommand("check version", {"a", "b"}, ShellKind::Windows);
  EXPECT_EQ(command.description, "check version");
  EXPECT_EQ(command.program, "cmd");
  EXPECT_EQ(command.programSwitch, "/c");
  EXPECT_NE(std::dynamic_pointer_cast<ContextCmd>(command.processor), nullptr);
  EXPECT_EQ(newDefaultCommand("x", {}, ShellKind::Posix).program, "sh");
}

TEST(CondaNew, DerivesExecutableAndActivation) {
  config::Conda cfg;
  cfg.InstallationPath = R"(C:\Tools\mm)";
  auto conda = New(cfg, nullptr, nullptr, nullptr, nullptr, nullptr, {.shell = ShellKind::Windows});
  EXPECT_EQ(conda->activateFilePath(), R"(C:\Tools\mm\micromamba.exe)");
  EXPECT_EQ(conda->activateCmd(), R"(call C:\Tools\mm\condabin\mamba_hook.bat)");

  cfg.InstallationPath = "/opt/mm";
  conda = New(cfg, nullptr, nullptr, nullptr, nullptr, nullptr, {.shell = ShellKind::Posix});
  EXPECT_EQ(conda->activateFilePath(), "/opt/mm/micromamba");
  EXPECT_EQ(conda->activateCmd(), ActivateCmd(ShellKind::Posix, "/opt/mm"));
}

TEST(ErrorValues, AreFixedValuesWithTheirTexts) {
  EXPECT_EQ(errExecutionContextNotExist(), errExecutionContextNotExist());
  EXPECT_EQ(errMicromambaNotInstalled(), errMicromambaNotInstalled());
  EXPECT_EQ(errMicromambaNotInstalled()->Text(),
            "code: MicromambaError, message: Micromamba is not installed, error: micromamba is "
            "not installed");
}

TEST(CleanupBaseEnv, RunsTheWindowsRemovalAsSystem) {
  config::Conda cfg;
  cfg.InstallationPath = R"(C:\Tools\mm)";
  auto executor = std::make_shared<FakeExecutor>();
  auto processor = std::make_shared<FakeContextProcessor>();
  auto conda = New(cfg, nullptr, executor, processor, nullptr, nullptr,
                   {.shell = ShellKind::Windows, .pauseAfterRun = std::chrono::seconds(5)});

  qrp::testing::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_THAT(conda->cleanupBaseEnv(Context(), "txn-9", "base-rpa-env"), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no pause";
  ASSERT_EQ(executor->calls.size(), 1U);
  EXPECT_EQ(executor->calls[0].kind, "system");
  EXPECT_EQ(executor->calls[0].arg2,
            R"(C:\Tools\mm\micromamba.exe env remove -n base-rpa-env -y -r C:\Tools\mm)");
  ASSERT_EQ(processor->runs.size(), 1U);
  EXPECT_EQ(processor->runs[0].details, nullptr);
  EXPECT_EQ(processor->runs[0].env.set,
            std::vector<std::string>{R"(MAMBA_ROOT_PREFIX=C:\Tools\mm)"});
  EXPECT_EQ(processor->runs[0].env.unset, std::vector<std::string>{"CONDA_SHLVL"});
  EXPECT_TRUE(logs.Contains("executing command: base env cleanup"));

  processor->result = NewError("exit status 1");
  ErrorPtr err = conda->cleanupBaseEnv(Context(), "txn-9", "bot-rpa-env");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "code: MicromambaError, message: failed to remove base env, error: "
                         "exit status 1");
}

} // namespace
} // namespace qrp::conda
