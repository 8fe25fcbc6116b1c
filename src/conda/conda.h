// The environment manager: the one component that drives micromamba. It installs and removes
// micromamba, keeps the shared base environment in step with the configuration, and runs a bot
// script in the base environment or in a bot environment made for it.
//
// The manager is built once per process and never changes afterwards. Every operation returns
// its failure as a ServiceError with the code "CondaError" (the command runner, the Miniconda
// removal) or "MicromambaError" (everything else), wrapping the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conda/command/command_text.h"
#include "conda/services.h"
#include "config/plugin_config.h"
#include "files/folder.h"
#include "process/process.h"

namespace qrp::conda {

class BotEnvStore;
class EnvLock;
enum class LockMode;
class ScopedTempFolder;

// Settings that are not part of the configuration file.
struct Options {
  // The shell flavour the command texts are written for; the host's by default.
  ShellKind shell = HostShellKind();
  // The pause after every bot run; unset: the configured pauseAfterRunInSeconds (5 seconds
  // unless configured). In-process tests shorten it.
  std::optional<std::chrono::milliseconds> pauseAfterRun = std::nullopt;
  // Whether the uninstall also prints "Error deleting Micromamba directory: ..." to standard
  // output (the command-line uninstall mode, where standard output carries no response).
  bool printRemovalErrors = false;
};

class Conda {
public:
  Conda(config::Conda cfg, std::shared_ptr<FilesService> files,
        std::shared_ptr<ProcessPreparer> executor,
        std::shared_ptr<ContextProcessor> contextProcessor,
        std::shared_ptr<InstallProcessor> installProcessor,
        std::shared_ptr<EnvProcessor> envProcessor, Options options = {});

  // Runs the bot script (the configured script file in the work folder `work`) in the base
  // environment or in a bot environment made from the bot's environment file, as "user" or
  // "system", with both output streams captured into details. The shell starts in `work` by
  // its open handle, not by its path; Execute lets go of that handle as soon as the shell has
  // started (a folder held open cannot be removed on Windows). Removes a bot environment after a
  // successful run. A run in the base env holds the environment lock (env_lock.h) shared, a bot
  // env's create-run-remove holds it exclusive; other requests need not wait through the pause
  // after the run unless an environment is removed after it. Waiting for the lock ends with ctx, or
  // after the configured envLockTimeoutInSeconds with an error that says so.
  [[nodiscard]] ErrorPtr Execute(const Context& ctx, std::string_view transaction,
                                 files::Folder work, const std::string& executionContext,
                                 const std::shared_ptr<task::ExecutionDetails>& details,
                                 const std::vector<std::string>& args) const;
  template <class... A>
  [[nodiscard]] ErrorPtr Execute(const Context& ctx, std::string_view transaction,
                                 files::Folder work, const std::string& executionContext,
                                 const std::shared_ptr<task::ExecutionDetails>& details,
                                 const A&... args) const {
    return Execute(ctx, transaction, std::move(work), executionContext, details,
                   std::vector<std::string>{std::string(args)...});
  }

  // Brings micromamba to the configured version, removes an old Miniconda beside it, then
  // brings the base environment in step with the configuration. Holds the environment lock
  // exclusive throughout, as Uninstall does.
  [[nodiscard]] ErrorPtr Install(std::string_view transaction) const;
  // Removes the micromamba installation (no error when there is none).
  [[nodiscard]] ErrorPtr Uninstall(std::string_view transaction) const;

  // Steps of the operations above, public so that each can be exercised on its own.

  // The choice of the environment the bot runs in, in two halves so that Execute makes it under
  // the environment lock that matches it: whether the base env lacks a versioned package of the
  // bot's file (then the bot needs "bot-rpa-env", created from that file), and the creation.
  // envText is the bot's file as Execute read it once for every step that looks at it (or the
  // failure to read it, reported once the base env's package list has been read).
  [[nodiscard]] Result<bool> botEnvNeeded(const Result<std::string>& envText,
                                          std::string_view transaction) const;
  [[nodiscard]] Result<std::string> createBotEnv(const std::string& envFilePath,
                                                 std::string_view transaction,
                                                 std::string_view envName = kBotEnvName) const;
  // With a bot environment cache configured (env_cache.h), called holding `lock` shared once
  // the bot needs its own env: the cached env of the bot's file, made (or made again when it
  // does not activate) under the exclusive lock, the least recently used ones beyond the
  // configured number removed. Returns the env to run in, with `lock` still held: shared as a
  // rule, exclusive when other requests kept changing the cached envs meanwhile; the env is
  // "base-rpa-env" should the base env have come to hold the bot's packages meanwhile.
  [[nodiscard]] Result<std::string> useCachedBotEnv(const std::string& envFilePath,
                                                    const Result<std::string>& envText,
                                                    std::string_view transaction,
                                                    const Context& ctx, EnvLock& lock) const;
  // Kept bot environments (cache/env_cache_run.cpp), under the exclusive lock: the least
  // recently used ones beyond `capacity` removed, never `keep` (the env a run is about to use;
  // empty: none); with no cache configured, every kept one goes (an install does this, so that
  // setting botEnvCacheSize back to nothing frees their room).
  void evictBotEnvs(const Context& ctx, std::string_view transaction, const BotEnvStore& store,
                    const std::string& keep, std::int64_t capacity) const;
  void dropCachedBotEnvs(std::string_view transaction) const;
  [[nodiscard]] ErrorPtr removeCachedBotEnv(std::string_view transaction, const BotEnvStore& store,
                                            const std::string& envName) const;
  [[nodiscard]] static ErrorPtr cachedBotEnvUntrusted(const BotEnvStore& store,
                                                      const std::string& envName);
  [[nodiscard]] ErrorPtr runCacheStep(std::string_view transaction, std::string description,
                                      std::vector<std::string> commands) const;
  // Removes the named environment ("base env cleanup").
  [[nodiscard]] ErrorPtr cleanupBaseEnv(const Context& ctx, std::string_view transaction,
                                        const std::string& envName) const;
  // Creates, rebuilds or leaves the base environment as the configuration asks.
  [[nodiscard]] ErrorPtr validateBaseEnv(std::string_view transaction) const;
  // Writes the base deps file and creates the base environment from it.
  [[nodiscard]] ErrorPtr createBaseEnv(const Context& ctx, std::string_view transaction,
                                       const std::string& baseDepsFilePath) const;
  // Windows: (re)writes the hook scripts that every activation calls (ActivateCmd), by running
  // the cmd.exe hook; call it holding the environment lock exclusive. ensureCmdHook does so,
  // taking the lock exclusive for it, when a script is missing and micromamba is installed;
  // both do nothing on Linux.
  [[nodiscard]] ErrorPtr writeCmdHook(std::string_view transaction) const;
  [[nodiscard]] ErrorPtr ensureCmdHook(const Context& ctx, std::string_view transaction) const;
  [[nodiscard]] bool cmdHookPresent() const;
  // Fails when others than the plugin's account could change the base env
  // (installfs::WhyEnvUntrusted): Execute runs nothing in it then.
  [[nodiscard]] ErrorPtr checkBaseEnvTrusted(std::string_view transaction) const;
  // Fails when the base env exists without its completion marker (a run treats it as missing),
  // and when micromamba itself is missing, naming the remedy (an install request).
  [[nodiscard]] ErrorPtr checkBaseEnvComplete(std::string_view transaction) const;
  // Fails when the base env a run is to use is missing, naming the remedy.
  [[nodiscard]] ErrorPtr checkBaseEnvPresent(std::string_view transaction) const;
  // The two tasks of Install.
  void removeOldMiniconda(std::string_view transaction) const;
  [[nodiscard]] ErrorPtr installOrUpgradeMicromamba(std::string_view transaction) const;

  [[nodiscard]] const config::Conda& cfg() const { return cfg_; }
  [[nodiscard]] const std::shared_ptr<FilesService>& files() const { return files_; }
  [[nodiscard]] const std::shared_ptr<ProcessPreparer>& executor() const { return executor_; }
  [[nodiscard]] const std::shared_ptr<ContextProcessor>& contextProcessor() const {
    return contextProcessor_;
  }
  [[nodiscard]] const std::shared_ptr<InstallProcessor>& installProcessor() const {
    return installProcessor_;
  }
  [[nodiscard]] const std::shared_ptr<EnvProcessor>& envProcessor() const { return envProcessor_; }
  // The micromamba executable's full path.
  [[nodiscard]] const std::string& activateFilePath() const { return activateFilePath_; }
  // The command text that makes "micromamba" usable in the rest of a shell line.
  [[nodiscard]] const std::string& activateCmd() const { return activateCmd_; }
  [[nodiscard]] const Options& options() const { return options_; }

private:
  // The bot's environment file as the run read it once, and the copy micromamba reads.
  struct BotEnvFile {
    std::string copyPath;
    Result<std::string> text;
  };
  // Execute once the run's temporary folders are made, on a copy of the manager whose micromamba
  // processes use the run's own (stepEnv_); the bot's process uses botEnv and, in a user run,
  // userTemp, given to that user when the process is prepared.
  [[nodiscard]] ErrorPtr executeRun(const Context& ctx, std::string_view transaction,
                                    files::Folder work, const std::string& executionContext,
                                    const std::shared_ptr<task::ExecutionDetails>& details,
                                    const std::vector<std::string>& args, const BotEnvFile& envFile,
                                    std::optional<files::Folder> userTemp,
                                    const process::EnvChanges& botEnv) const;
  // The private temporary folder of an install's micromamba run, in the download folder.
  [[nodiscard]] Result<ScopedTempFolder> installTempFolder(std::string_view transaction) const;
  // The environment changes of a micromamba process this manager starts through the executor:
  // MicromambaEnv and the step's temporary folder.
  [[nodiscard]] process::EnvChanges micromambaEnv() const;
  // The environment lock for a run's step, its wait bounded by the configured
  // envLockTimeoutInSeconds.
  [[nodiscard]] Result<EnvLock> lockForRun(const Context& ctx, std::string_view transaction,
                                           LockMode mode) const;

  config::Conda cfg_;
  std::shared_ptr<FilesService> files_;
  std::shared_ptr<ProcessPreparer> executor_;
  std::shared_ptr<ContextProcessor> contextProcessor_;
  std::shared_ptr<InstallProcessor> installProcessor_;
  std::shared_ptr<EnvProcessor> envProcessor_;
  std::string activateFilePath_;
  std::string activateCmd_;
  Options options_;
  // What the run or install step this copy of the manager serves adds to its micromamba
  // processes (its temporary folder, its preparation's budget); empty in the manager itself.
  StepEnv step_;
};

// Builds the manager from its six collaborators and derives the executable path and the
// activation command from the installation path.
[[nodiscard]] std::shared_ptr<Conda> New(config::Conda cfg, std::shared_ptr<FilesService> files,
                                         std::shared_ptr<ProcessPreparer> executor,
                                         std::shared_ptr<ContextProcessor> contextProcessor,
                                         std::shared_ptr<InstallProcessor> installProcessor,
                                         std::shared_ptr<EnvProcessor> envProcessor,
                                         Options options = {});

} // namespace qrp::conda
