// Running a bot script: choosing or creating its environment under the environment lock, the
// script run itself, and the removal of a named environment. Failures are ("MicromambaError",
// ...) service errors, except the script run's, which is the command runner's "CondaError"
// error unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/read_file.h"
#include "conda/command/command.h"
#include "conda/command/temp_folder.h"
#include "conda/conda.h"
#include "conda/env/env.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "conda/lock/env_lock.h"
#include "log/log.h"
#include "process/process.h"
#include "task/timeline.h"

namespace qrp::conda {

namespace {

ErrorPtr micromambaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kMicromambaErrorCode), std::move(message), std::move(cause));
}

// Which build of the base env is in place: its completion marker, which every build writes anew
// with the time it was made; nothing when the marker cannot be read. Read without starting
// micromamba.
std::optional<std::string> baseEnvGeneration(ShellKind shell, const std::string& installationPath) {
  Result<std::string> marker = ReadWholeFile(BaseEnvMarkerPath(shell, installationPath));
  return marker ? std::optional<std::string>(std::move(*marker)) : std::nullopt;
}

// The run's temporary folders, in its work folder (temp_folder.h), which goes with the run.
struct RunTemp {
  files::Folder own;                 // <run>/tmp, held until the bot's file is copied into it
  process::EnvChanges env;           // the plugin's processes, and a bot that runs as the system
  std::optional<files::Folder> user; // a user run's bot's, given to the user when it starts
  process::EnvChanges userEnv;
};

Result<RunTemp> makeRunTemp(ShellKind shell, const files::Folder& work, bool userRun) {
  RunTemp temp;
  const auto make = [&](std::string_view name, process::EnvChanges& env) -> Result<files::Folder> {
    Result<files::Folder> folder = MakeTempFolder(work, name);
    if (!folder) {
      return Fail(folder.error());
    }
    Result<process::EnvChanges> changes = TempFolderEnv(shell, folder->Path());
    if (!changes) {
      return Fail(changes.error());
    }
    env = std::move(*changes);
    return folder;
  };
  Result<files::Folder> own = make(kRunTempFolderName, temp.env);
  if (!own) {
    return Fail(own.error());
  }
  temp.own = std::move(*own);
  if (userRun) {
    Result<files::Folder> user = make(kUserTempFolderName, temp.userEnv);
    if (!user) {
      return Fail(user.error());
    }
    temp.user = std::move(*user);
  } else {
    temp.userEnv = temp.env;
  }
  return temp;
}

// The most a bot's environment file may hold: a few hundred packages take a few kilobytes.
constexpr std::uint64_t kMaxEnvFileBytes = std::uint64_t{4} * 1024 * 1024;
constexpr auto kEnvFileReadTime = std::chrono::seconds(30);

} // namespace

process::EnvChanges Conda::micromambaEnv() const {
  process::EnvChanges env = MicromambaEnv(options_.shell, cfg_.InstallationPath);
  AddEnvChanges(env, step_.env);
  return env;
}

// A base env that others than the plugin's account could change may hold anything they put there
// (a .pth file runs in every Python started in it): nothing runs in it. Execute does not build
// the base env; the next install removes and builds it again.
ErrorPtr Conda::checkBaseEnvTrusted(std::string_view transaction) const {
  const std::string folder = BaseEnvFolder(options_.shell, cfg_.InstallationPath);
  const Result<std::string> why = installfs::WhyEnvUntrusted(folder);
  if (!why) {
    return micromambaError("failed to check base env", why.error());
  }
  if (why->empty()) {
    return nullptr;
  }
  ErrorPtr err =
      Errorf("base env %s cannot be trusted (%s); an install builds it again", folder, *why);
  log::PluginLog().Error(transaction, "BaseEnv", "%v", err);
  return micromambaError("failed to verify or create bot env", err);
}

// A base env without its completion marker was left by a build or removal that was cut short:
// what is in it cannot be trusted, and its package list may be a part of the configured one. A
// run treats it as missing (the next install removes and builds it again).
// A run in the base env needs it to be there; without it activation fails with a text that names
// no remedy.
ErrorPtr Conda::checkBaseEnvPresent(std::string_view transaction) const {
  const std::string folder = BaseEnvFolder(options_.shell, cfg_.InstallationPath);
  const Result<bool> exists = installfs::Exists(folder);
  if (!exists) {
    return micromambaError("failed to check base env", exists.error());
  }
  if (*exists) {
    return nullptr;
  }
  ErrorPtr err = Errorf("the base env %s does not exist: an install request (/rpa/install) with "
                        "conda.baseDependencies configured builds it",
                        folder);
  log::PluginLog().Error(transaction, "BaseEnv", "%v", err);
  return micromambaError("failed to verify or create bot env", err);
}

ErrorPtr Conda::checkBaseEnvComplete(std::string_view transaction) const {
  const std::string folder = BaseEnvFolder(options_.shell, cfg_.InstallationPath);
  const Result<bool> exists = installfs::Exists(folder);
  if (!exists) {
    return micromambaError("failed to check base env", exists.error());
  }
  if (!*exists) {
    // Without micromamba no run can go on, and what the shell would say (exit status 127) names
    // no remedy. A missing base env fails only the runs that need it (checkBaseEnvPresent): a
    // bot with dependencies of its own is compared with an empty list and gets its own env.
    const Result<bool> installed = installfs::Exists(activateFilePath_);
    if (installed && !*installed) {
      ErrorPtr err = Errorf("micromamba is not installed (%s is missing): an install request "
                            "(/rpa/install) installs it and builds the base env",
                            activateFilePath_);
      log::PluginLog().Error(transaction, "BaseEnv", "%v", err);
      return micromambaError("failed to verify or create bot env", err);
    }
    return nullptr;
  }
  const Result<bool> complete =
      installfs::Exists(BaseEnvMarkerPath(options_.shell, cfg_.InstallationPath));
  if (!complete) {
    return micromambaError("failed to check base env", complete.error());
  }
  if (*complete) {
    return nullptr;
  }
  ErrorPtr err = Errorf("base env %s is incomplete (an interrupted build or removal); an install "
                        "builds it again",
                        folder);
  log::PluginLog().Error(transaction, "BaseEnv", "%v", err);
  return micromambaError("failed to verify or create bot env", err);
}

ErrorPtr Conda::Execute(const Context& ctx, std::string_view transaction, files::Folder work,
                        const std::string& executionContext,
                        const std::shared_ptr<task::ExecutionDetails>& details,
                        const std::vector<std::string>& args) const {
  // Every process of the run writes its temporary files into the run's own folder: none pile up
  // in the system's temporary folder, none lands where others can plant links, and a profile
  // path with a blank cannot break cmd's activation.
  Result<RunTemp> temp = makeRunTemp(options_.shell, work, executionContext == kUserContext);
  if (!temp) {
    log::PluginLog().Error(transaction, "BotEnv", "Error making the run's temporary folder: %v",
                           temp.error());
    return NewServiceError(std::string(kCondaErrorCode),
                           "failed to create the run's temporary folder", temp.error());
  }
  // The bot's environment file is read once, through the held folder (no link followed, its
  // size bounded); every decision about the run's environment is made from these bytes, and
  // micromamba reads a copy of them in the run's own temporary folder, which only the plugin's
  // account can change.
  const std::string& name = cfg_.Executor.CondaFileName;
  const Result<std::string> envText =
      work.ReadFile(name, kMaxEnvFileBytes, std::chrono::steady_clock::now() + kEnvFileReadTime);
  const std::string envCopy = JoinPath(options_.shell, temp->own.Path(), name);
  if (envText) {
    if (ErrorPtr err = temp->own.WriteNewFile(name, *envText)) {
      log::PluginLog().Error(transaction, "BotEnv", "Error copying the bot conda file: %v", err);
      return micromambaError("failed to verify or create bot env", err);
    }
  }
  temp->own = files::Folder(); // a held folder cannot be removed on Windows
  Conda run(*this);
  run.step_.env = temp->env;
  run.step_.budget = std::make_shared<PrepareBudget>(config::PrepareTimeout(cfg_.Executor));
  return run.executeRun(ctx, transaction, std::move(work), executionContext, details, args,
                        {envCopy, envText}, std::move(temp->user), temp->userEnv);
}

ErrorPtr Conda::executeRun(const Context& ctx, std::string_view transaction, files::Folder work,
                           const std::string& executionContext,
                           const std::shared_ptr<task::ExecutionDetails>& details,
                           const std::vector<std::string>& args, const BotEnvFile& envFile,
                           std::optional<files::Folder> userTemp,
                           const process::EnvChanges& botEnv) const {
  const ShellKind shell = options_.shell;
  const std::string& envFilePath = envFile.copyPath;
  const auto lockEnvs = [&](LockMode mode) { return lockForRun(ctx, transaction, mode); };
  const auto lockFailed = [](const ErrorPtr& err) {
    return micromambaError("failed to lock the environments", err);
  };

  if (ErrorPtr err = ensureCmdHook(ctx, transaction)) {
    return err;
  }
  // The base env's package list is read under the shared lock, so no install changes it
  // meanwhile; a run in the base env keeps that lock to its end.
  Result<EnvLock> lock = lockEnvs(LockMode::Shared);
  if (!lock) {
    return lockFailed(lock.error());
  }
  task::EnterPhase(task::Phase::EnvCheck);
  log::PluginLog().Info(transaction, "Verifying and creating env");
  if (ErrorPtr err = checkBaseEnvComplete(transaction)) {
    return err;
  }
  const Result<std::string>& envText = envFile.text;
  const std::optional<std::string> generation = baseEnvGeneration(shell, cfg_.InstallationPath);
  Result<bool> needsBotEnv = botEnvNeeded(envText, transaction);
  std::string envName(kBaseEnvName);
  if (needsBotEnv && *needsBotEnv && cfg_.Executor.BotEnvCacheSize > 0) {
    // A cached env outlives the run and is shared by runs at once: useCachedBotEnv takes the
    // lock in the mode each of its steps needs and leaves it in the mode the run needs.
    task::EnterPhase(task::Phase::Env);
    Result<std::string> cached = useCachedBotEnv(envFilePath, envText, transaction, ctx, *lock);
    if (!cached) {
      return micromambaError("failed to verify or create bot env", cached.error());
    }
    envName = std::move(*cached);
  } else {
    if (needsBotEnv && *needsBotEnv) {
      // Creating, running in and removing the one bot env is exclusive work. Between the two
      // holds an install may have built the base env again; then the choice is made again
      // (another export costs a second or more with micromamba 2.x).
      task::EnterPhase(task::Phase::LockWait);
      lock->Release();
      lock = lockEnvs(LockMode::Exclusive);
      if (!lock) {
        return lockFailed(lock.error());
      }
      task::EnterPhase(task::Phase::EnvCheck);
      if (!generation || baseEnvGeneration(shell, cfg_.InstallationPath) != generation) {
        needsBotEnv = botEnvNeeded(envText, transaction);
      }
    }
    if (!needsBotEnv) {
      return micromambaError("failed to verify or create bot env", needsBotEnv.error());
    }
    if (*needsBotEnv) {
      task::EnterPhase(task::Phase::Env);
      auto created = createBotEnv(envFilePath, transaction);
      if (!created) {
        return micromambaError("failed to verify or create bot env", created.error());
      }
      envName = std::move(*created);
      task::NoteEnv("new");
    } else {
      task::NoteEnv("base");
      log::PluginLog().Info(transaction, "No new dependency, using base env: %q", kBaseEnvName);
    }
  }

  if (envName == kBaseEnvName) {
    if (ErrorPtr err = checkBaseEnvPresent(transaction)) {
      return err;
    }
    if (ErrorPtr err = checkBaseEnvTrusted(transaction)) {
      return err;
    }
  }

  // The shell starts in the work folder by the handle the run holds (no "cd" by its path, which
  // would look the folder up again in a process the bot's user owns).
  std::vector<std::string> commands{
      activateCmd_,
      EnvActivateCmd(envName),
      ScriptRunCmd(shell, cfg_.Executor.ScriptFileName, args),
      EnvDeactivateCmd(),
  };
  // The inputs travel inside the shell's one argument; past its limit the start fails with an
  // error that names neither (E2BIG) or cmd cuts the line. Refused here, with both sizes.
  if (ErrorPtr err = CheckShellTextLength(shell, JoinCommands(commands), ShellTextLimit(shell))) {
    log::PluginLog().Error(transaction, "BotCommandLine", "%v", err);
    return NewServiceError(std::string(kCondaErrorCode), "failed to start command execution", err);
  }
  // The pause after the run is taken here rather than by the command, so that other requests
  // need not wait through it: only a run in its own environment keeps the lock for the removal
  // that follows.
  Command run = newCommand("env activate & execute", std::move(commands), contextProcessor_, ctx,
                           std::string(transaction), executor_, executionContext,
                           ShellProgram(shell), ShellSwitch(shell), details);
  run.env = MicromambaEnv(shell, cfg_.InstallationPath);
  AddEnvChanges(run.env, botEnv);
  run.startIn = std::move(work);
  run.beforeStart = [&userTemp](process::Cmd& cmd) -> ErrorPtr {
    ErrorPtr err;
    if (userTemp && cmd.User() != nullptr) {
      err = GiveTempFolderTo(*userTemp, *cmd.User());
    }
    userTemp.reset(); // a held folder cannot be removed on Windows
    return err;
  };
  ErrorPtr ran = run.execute();
  task::NoteScriptResult(ran);
  if (envName != kBotEnvName) {
    lock->Release();
  }
  std::this_thread::sleep_for(
      options_.pauseAfterRun.value_or(config::PauseAfterRun(cfg_.Executor)));
  if (ran) {
    return ran;
  }

  if (envName == kBotEnvName) {
    task::EnterPhase(task::Phase::EnvRemoval);
    if (ErrorPtr err = cleanupBaseEnv(ctx, transaction, std::string(kBotEnvName))) {
      return err;
    }
  }
  return nullptr;
}

Result<EnvLock> Conda::lockForRun(const Context& ctx, std::string_view transaction,
                                  LockMode mode) const {
  return LockEnvironments(ctx, transaction, options_.shell, cfg_.InstallationPath, mode,
                          config::EnvLockTimeout(cfg_.Executor));
}

Result<bool> Conda::botEnvNeeded(const Result<std::string>& envText,
                                 std::string_view transaction) const {
  auto& log = log::PluginLog();
  auto baseDeps =
      envProcessor_->GetBaseMicromambaEnvDeps(transaction, cfg_.InstallationPath, step_);
  if (!baseDeps) {
    log.Error(transaction, "BotEnv",
              "Error getting dependencies from base micromamba environment: %v", baseDeps.error());
    return Fail(micromambaError("failed to read base env file", baseDeps.error()));
  }

  if (!envText) {
    log.Error(transaction, "BotEnv", "Error reading bot conda file: %v", envText.error());
    return Fail(micromambaError("failed to get dependecies for bot conda file", envText.error()));
  }
  auto env = ParseEnv(*envText);
  if (!env) {
    log.Error(transaction, "BotEnv", "Error unmarshaling bot conda file: %v", env.error());
    return Fail(micromambaError("failed to get dependecies for bot conda file", env.error()));
  }

  const DependencyMap botDeps = envProcessor_->ParseMapDependencies(env->Dependencies);
  return !envProcessor_->FindMissingDependencies(*baseDeps, botDeps).empty();
}

Result<std::string> Conda::createBotEnv(const std::string& envFilePath,
                                        std::string_view transaction,
                                        std::string_view envName) const {
  auto& log = log::PluginLog();
  log.Info(transaction, "Creating new env: %q", envName);
  const std::string create =
      EnvCreateCmd(options_.shell, envFilePath, envName, cfg_.InstallationPath, kCondaForgeChannel);
  Command command = newDefaultCommand("bot env creation", {create}, options_.shell);
  command.env = EnvCreateEnv(options_.shell, cfg_.InstallationPath);
  WithStepEnv(command, step_);
  if (auto created = runDirect(transaction, command); !created) {
    log.Error(transaction, "BotEnv", "Error during bot env creation: %v", created.error());
    return Fail(micromambaError("failed to create bot env", created.error()));
  }
  log.Info(transaction, "Successfully created new env: %q", envName);
  return std::string(envName);
}

ErrorPtr Conda::cleanupBaseEnv(const Context& ctx, std::string_view transaction,
                               const std::string& envName) const {
  const ShellKind shell = options_.shell;
  Command cleanup =
      newCommand("base env cleanup", {EnvRemoveCmd(shell, envName, cfg_.InstallationPath)},
                 contextProcessor_, ctx, std::string(transaction), executor_,
                 std::string(kSystemContext), ShellProgram(shell), ShellSwitch(shell), nullptr);
  cleanup.env = micromambaEnv();
  if (ErrorPtr err = cleanup.execute()) {
    return micromambaError("failed to remove base env", err);
  }
  return nullptr;
}

bool Conda::cmdHookPresent() const {
  for (const std::string& file : {CmdHookScriptPath(options_.shell, cfg_.InstallationPath),
                                  CmdHookShimPath(options_.shell, cfg_.InstallationPath)}) {
    const Result<bool> exists = installfs::Exists(file);
    if (!exists || !*exists) {
      return false;
    }
  }
  return true;
}

ErrorPtr Conda::writeCmdHook(std::string_view transaction) const {
  const ShellKind shell = options_.shell;
  log::PluginLog().Info(transaction, "writing the cmd.exe hook scripts of %s",
                        cfg_.InstallationPath);
  Command hook = newMicromambaCommand("cmd.exe hook", {HookCmd(shell, cfg_.InstallationPath)},
                                      shell, cfg_.InstallationPath);
  WithStepEnv(hook, step_);
  if (auto written = runDirect(transaction, hook); !written) {
    return written.error();
  }
  if (!cmdHookPresent()) {
    return Errorf("micromamba's cmd.exe hook reported success, but %s or %s is missing",
                  CmdHookScriptPath(shell, cfg_.InstallationPath),
                  CmdHookShimPath(shell, cfg_.InstallationPath));
  }
  return nullptr;
}

ErrorPtr Conda::ensureCmdHook(const Context& ctx, std::string_view transaction) const {
  if (options_.shell != ShellKind::Windows || cmdHookPresent()) {
    return nullptr;
  }
  // Without micromamba there is nothing to hook: the request fails further on as it always did.
  if (const Result<bool> installed = installfs::Exists(activateFilePath_);
      !installed || !*installed) {
    return nullptr;
  }
  // Requests only call the hook scripts; writing them while others run them would hand those an
  // empty file, so it is exclusive work.
  Result<EnvLock> lock = lockForRun(ctx, transaction, LockMode::Exclusive);
  if (!lock) {
    return micromambaError("failed to lock the environments", lock.error());
  }
  if (cmdHookPresent()) {
    return nullptr;
  }
  if (ErrorPtr err = writeCmdHook(transaction)) {
    log::PluginLog().Error(transaction, "MicromambaHook", "Error writing the cmd.exe hook: %v",
                           err);
    return micromambaError("failed to write the micromamba hook", err);
  }
  return nullptr;
}

} // namespace qrp::conda
