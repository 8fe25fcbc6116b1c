// Running a bot script: choosing or creating its environment, the script run itself, and the
// removal of a named environment. Failures are ("MicromambaError", ...) service errors, except
// the script run's, which is the command runner's "CondaError" error unchanged.
#include <fstream>
#include <sstream>

#include "conda/command.h"
#include "conda/conda.h"
#include "conda/env.h"
#include "log/log.h"
#include "process/process.h"

namespace qrp::conda {

namespace {

ErrorPtr micromambaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kMicromambaErrorCode), std::move(message), std::move(cause));
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(ErrnoError("open", path));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return Fail(ErrnoError("read", path));
  }
  return text.str();
}

} // namespace

ErrorPtr Conda::Execute(const Context& ctx, std::string_view transaction,
                        const std::string& workDir, const std::string& executionContext,
                        const std::shared_ptr<task::ExecutionDetails>& details,
                        const std::vector<std::string>& args) const {
  const ShellKind shell = options_.shell;
  const std::string envFilePath = JoinPath(shell, workDir, cfg_.Executor.CondaFileName);

  auto envName = verifyAndGetEnv(envFilePath, transaction);
  if (!envName) {
    return micromambaError("failed to verify or create bot env", envName.error());
  }

  std::vector<std::string> commands{
      ChangeDirCmd(shell, workDir), activateCmd_,
      EnvActivateCmd(*envName),     ScriptRunCmd(shell, cfg_.Executor.ScriptFileName, args),
      EnvDeactivateCmd(),
  };
  const Command run =
      newCommand("env activate & execute", std::move(commands), contextProcessor_, true, ctx,
                 std::string(transaction), executor_, executionContext, ShellProgram(shell),
                 ShellSwitch(shell), details, options_.pauseAfterRun);
  if (ErrorPtr err = run.execute()) {
    return err;
  }

  if (*envName == kBotEnvName) {
    if (ErrorPtr err = cleanupBaseEnv(ctx, transaction, std::string(kBotEnvName))) {
      return err;
    }
  }
  return nullptr;
}

Result<std::string> Conda::verifyAndGetEnv(const std::string& envFilePath,
                                           std::string_view transaction) const {
  auto& log = log::PluginLog();
  log.Info(transaction, "Verifying and creating env");

  auto baseDeps = envProcessor_->GetBaseMicromambaEnvDeps(activateCmd_);
  if (!baseDeps) {
    log.Error(transaction, "BotEnv",
              "Error getting dependencies from base micromamba environment: %v", baseDeps.error());
    return Fail(micromambaError("failed to read base env file", baseDeps.error()));
  }

  auto text = readWholeFile(envFilePath);
  if (!text) {
    log.Error(transaction, "BotEnv", "Error reading bot conda file: %v", text.error());
    return Fail(micromambaError("failed to get dependecies for bot conda file", text.error()));
  }
  auto env = ParseEnv(*text);
  if (!env) {
    log.Error(transaction, "BotEnv", "Error unmarshaling bot conda file: %v", env.error());
    return Fail(micromambaError("failed to get dependecies for bot conda file", env.error()));
  }

  const DependencyMap botDeps = envProcessor_->ParseMapDependencies(env->Dependencies);
  if (envProcessor_->FindMissingDependencies(*baseDeps, botDeps).empty()) {
    log.Info(transaction, "No new dependency, using base env: %q", kBaseEnvName);
    return std::string(kBaseEnvName);
  }

  log.Info(transaction, "Creating new env: %q", kBotEnvName);
  const std::string create = EnvCreateCmd(options_.shell, envFilePath, kBotEnvName,
                                          cfg_.InstallationPath, kCondaForgeChannel);
  const Command command = newDefaultCommand(
      "bot env creation", {Sprintf("%s && %s", activateCmd_, create)}, options_.shell);
  if (ErrorPtr err = newDirectCmd(command)->Run()) {
    log.Error(transaction, "BotEnv", "Error during bot env creation: %v", err);
    return Fail(micromambaError("failed to create bot env", err));
  }
  log.Info(transaction, "Successfully created new env: %q", kBotEnvName);
  return std::string(kBotEnvName);
}

ErrorPtr Conda::cleanupBaseEnv(const Context& ctx, std::string_view transaction,
                               const std::string& envName) const {
  const ShellKind shell = options_.shell;
  const Command cleanup =
      newCommand("base env cleanup", {activateCmd_, EnvDeactivateCmd(), EnvRemoveCmd(envName)},
                 contextProcessor_, false, ctx, std::string(transaction), executor_,
                 std::string(kSystemContext), ShellProgram(shell), ShellSwitch(shell), nullptr,
                 options_.pauseAfterRun);
  if (ErrorPtr err = cleanup.execute()) {
    return micromambaError("failed to remove base env", err);
  }
  return nullptr;
}

} // namespace qrp::conda
