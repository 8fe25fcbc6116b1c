// Choosing, making and evicting cached bot environments under the environment lock (see
// env_cache.h and Conda::useCachedBotEnv).
//
// Runs in cached environments hold the lock shared, so bots needing the same or different cached
// environments run at once; making, replacing and evicting hold it exclusive, and nothing is
// ever run in a cached environment that is not complete. Between a release and the next hold
// anything may have happened (another request made the environment, evicted it, an install
// changed the base env), so every hold looks again. The rounds alternate shared and exclusive
// and are bounded: a request that keeps losing its environment to others runs in its last,
// exclusive round rather than going round for ever.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "conda/cache/env_cache.h"
#include "conda/command/command.h"
#include "conda/conda.h"
#include "conda/fs/install_fs.h"
#include "conda/lock/env_lock.h"
#include "log/log.h"
#include "process/process.h"
#include "task/timeline.h"

namespace qrp::conda {

namespace {

constexpr int kRounds = 4; // shared, exclusive, shared, exclusive

ErrorPtr micromambaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kMicromambaErrorCode), std::move(message), std::move(cause));
}

} // namespace

Result<std::string> Conda::useCachedBotEnv(const std::string& envFilePath,
                                           const Result<std::string>& envText,
                                           std::string_view transaction, const Context& ctx,
                                           EnvLock& lock) const {
  auto& log = log::PluginLog();
  const ShellKind shell = options_.shell;

  if (!envText) {
    log.Error(transaction, "BotEnv", "Error reading bot conda file: %v", envText.error());
    return Fail(micromambaError("failed to get dependecies for bot conda file", envText.error()));
  }
  auto key = BotEnvKeyOf(*envText);
  if (!key) {
    log.Error(transaction, "BotEnv", "Error unmarshaling bot conda file: %v", key.error());
    return Fail(micromambaError("failed to get dependecies for bot conda file", key.error()));
  }
  const BotEnvStore store(shell, cfg_.InstallationPath);
  const std::string& name = key->name;

  // Whether the env activates and its interpreter starts: a complete env can still be broken
  // (files removed by hand, a power loss before the files reached the disk).
  const auto activates = [&] {
    return runCacheStep(
        transaction, "bot env activation check",
        {activateCmd_, EnvActivateCmd(name), Sprintf("%s --version", kPythonProgram)});
  };
  const auto untrusted = [&](const std::string& envName) {
    return cachedBotEnvUntrusted(store, envName);
  };
  const auto removeEnv = [&](const std::string& envName) {
    return removeCachedBotEnv(transaction, store, envName);
  };
  const auto touch = [&] {
    if (ErrorPtr err = store.UpdateRecency(
            ctx, [&](std::vector<std::string>& recency) { recency = Touched(recency, name); })) {
      log.Warn(transaction, "Could not record the use of cached bot env %q: %v", name, err);
    }
  };

  bool madeHere = false;
  for (int round = 0; round < kRounds; ++round) {
    const bool exclusive = round % 2 == 1;
    const bool last = round == kRounds - 1;
    if (round > 0) {
      task::EnterPhase(task::Phase::LockWait);
      lock.Release();
      auto next = lockForRun(ctx, transaction, exclusive ? LockMode::Exclusive : LockMode::Shared);
      if (!next) {
        return Fail(micromambaError("failed to lock the environments", next.error()));
      }
      lock = std::move(*next);
      task::EnterPhase(task::Phase::EnvCheck);
      Result<bool> needed = botEnvNeeded(envText, transaction);
      if (!needed) {
        return Fail(needed.error());
      }
      if (!*needed) {
        task::NoteEnv("base");
        log.Info(transaction, "No new dependency, using base env: %q", kBaseEnvName);
        return std::string(kBaseEnvName);
      }
      task::EnterPhase(task::Phase::Env);
    }

    if (store.IsComplete(*key)) {
      const ErrorPtr distrust = untrusted(name);
      const ErrorPtr broken = distrust != nullptr ? distrust : activates();
      if (!broken) {
        if (!exclusive || last) {
          touch();
          task::NoteEnv(madeHere ? "cached-new" : "cached");
          log.Info(transaction, "Using cached bot env: %q", name);
          return name;
        }
        continue; // made by another request meanwhile: used under the shared lock
      }
      if (madeHere) {
        log.Error(transaction, "BotEnv", "Error activating new cached bot env %q: %v", name,
                  broken);
        return Fail(micromambaError("failed to activate bot env", broken));
      }
      log.Warn(transaction, "Cached bot env %q %s, making it again: %v", name,
               distrust != nullptr ? "cannot be trusted" : "does not activate", broken);
    }
    if (!exclusive) {
      continue;
    }

    if (store.FolderExists(name)) {
      if (ErrorPtr err = removeEnv(name)) {
        log.Error(transaction, "BotEnv", "Error removing cached bot env %q: %v", name, err);
        return Fail(micromambaError("failed to create bot env", err));
      }
    }
    auto created = createBotEnv(envFilePath, transaction, name);
    if (!created) {
      return Fail(created.error());
    }
    if (ErrorPtr err = store.MarkComplete(*key)) {
      log.Error(transaction, "BotEnv", "Error recording cached bot env %q: %v", name, err);
      return Fail(micromambaError("failed to create bot env", err));
    }
    madeHere = true;
    task::NoteEnv("cached-new");
    log.Info(transaction, "Created cached bot env: %q", name);
    evictBotEnvs(ctx, transaction, store, name, cfg_.Executor.BotEnvCacheSize);
    if (last) {
      const ErrorPtr distrust = untrusted(name);
      if (ErrorPtr broken = distrust != nullptr ? distrust : activates()) {
        log.Error(transaction, "BotEnv", "Error activating new cached bot env %q: %v", name,
                  broken);
        return Fail(micromambaError("failed to activate bot env", broken));
      }
      return name;
    }
  }
  // Not reached: the last round returns.
  return Fail(micromambaError("failed to create bot env", NewError("no round left")));
}

// Direct runs in the plugin's own account, like the creation: not bounded by the bot's time
// limit, standard output discarded, the end of the error output logged when they fail.
ErrorPtr Conda::runCacheStep(std::string_view transaction, std::string description,
                             std::vector<std::string> commands) const {
  Command cmd = newMicromambaCommand(std::move(description), std::move(commands), options_.shell,
                                     cfg_.InstallationPath);
  WithStepEnv(cmd, step_);
  auto out = runDirect(transaction, cmd);
  return out ? nullptr : out.error();
}

// Nothing runs in an env that others could change, not even the activation check: a .pth file
// planted in it would run in every Python started there, as root in a system run. The reason
// when it cannot be trusted, else nullptr.
ErrorPtr Conda::cachedBotEnvUntrusted(const BotEnvStore& store, const std::string& envName) {
  const Result<std::string> why = installfs::WhyEnvUntrusted(store.EnvFolder(envName));
  if (!why) {
    return why.error();
  }
  return why->empty() ? nullptr : NewError(*why);
}

ErrorPtr Conda::removeCachedBotEnv(std::string_view transaction, const BotEnvStore& store,
                                   const std::string& envName) const {
  if (ErrorPtr err = store.RemoveMarker(envName)) {
    return err;
  }
  // One that others could change goes as a folder: micromamba would act on package records
  // somebody else may have written.
  if (cachedBotEnvUntrusted(store, envName) == nullptr &&
      runCacheStep(transaction, "bot env removal",
                   {EnvRemoveCmd(options_.shell, envName, cfg_.InstallationPath)}) == nullptr) {
    return nullptr;
  }
  // micromamba refuses a folder it does not know as an env, such as a half-made one.
  return installfs::RemoveTree(store.EnvFolder(envName));
}

// Under the exclusive lock: no other request is using a cached env now.
void Conda::evictBotEnvs(const Context& ctx, std::string_view transaction, const BotEnvStore& store,
                         const std::string& keep, std::int64_t capacity) const {
  auto& log = log::PluginLog();
  auto onDisk = store.List();
  if (!onDisk) {
    log.Warn(transaction, "Could not list the cached bot envs: %v", onDisk.error());
    return;
  }
  std::vector<std::string> evicted;
  ErrorPtr err = store.UpdateRecency(ctx, [&](std::vector<std::string>& recency) {
    if (!keep.empty()) {
      recency = Touched(recency, keep);
    }
    for (const std::string& old : EnvsToEvict(*onDisk, recency, keep, capacity)) {
      if (ErrorPtr removeErr = removeCachedBotEnv(transaction, store, old)) {
        log.Error(transaction, "BotEnv", "Error evicting cached bot env %q: %v", old, removeErr);
        continue;
      }
      log.Info(transaction, "Evicted cached bot env %q", old);
      evicted.push_back(old);
    }
    std::erase_if(recency, [&](const std::string& n) {
      return std::ranges::find(evicted, n) != evicted.end();
    });
  });
  if (err) {
    log.Warn(transaction, "Could not record the cached bot envs: %v", err);
  }
}

void Conda::dropCachedBotEnvs(std::string_view transaction) const {
  if (cfg_.Executor.BotEnvCacheSize > 0) {
    return;
  }
  const BotEnvStore store(options_.shell, cfg_.InstallationPath);
  const auto onDisk = store.List();
  if (onDisk && onDisk->empty()) {
    return; // nothing kept: no cache files are made either
  }
  evictBotEnvs(Context(), transaction, store, "", 0);
}

} // namespace qrp::conda
