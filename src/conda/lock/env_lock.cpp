// Waiting for the environment lock: one attempt, then polling with a short pause that ends at
// once when the context ends. A waiting exclusive request holds the intent lock
// (env_lock_file.h), so shared requests that come after it wait for it instead of overtaking it.
// Polling keeps the lock in this thread's hands at every moment, so a wait given up never leaves a
// lock taken behind it.
#include "conda/lock/env_lock.h"
#include "base/fs_path.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/path.h"
#include "conda/fs/install_fs.h"
#include "conda/lock/env_lock_file.h"
#include "log/log.h"

namespace qrp::conda {

namespace {

// The pause between attempts grows from the first to the last value: a short wait is noticed
// soon, a long one costs little.
constexpr std::chrono::milliseconds kFirstPoll(10);
constexpr std::chrono::milliseconds kLastPoll(200);

// The folder the installation lies in, made as every folder of the installation is.
ErrorPtr createParentFolder(const std::string& path) {
  const std::filesystem::path parent = PathFromUtf8(path).parent_path();
  if (parent.empty()) {
    return nullptr;
  }
  return installfs::CreateFolders(PathToUtf8(parent));
}

Result<envlock::FilePtr> openLockFile(const std::string& path) {
  if (ErrorPtr err = createParentFolder(path)) {
    return Fail(err);
  }
  return envlock::OpenLockFile(path);
}

// A lock file replaced this often between opening it and locking it means somebody keeps
// replacing it.
constexpr int kMaxReopenings = 8;

// One attempt in the order that keeps a waiting exclusive request ahead of new shared holders:
// the exclusive request takes the intent lock first and keeps it while it waits; a shared
// request passes the intent lock (shared, released again at once) before it takes its hold, so
// it waits while an exclusive request does. The exclusive request lets go of the intent once it
// holds the lock: those behind it then queue on the lock itself.
Result<bool> tryTake(envlock::File& file, LockMode mode) {
  if (mode == LockMode::Exclusive) {
    if (!envlock::HoldsIntent(file)) {
      Result<bool> intent = envlock::TryLockFile(file, LockMode::Exclusive, envlock::Range::Intent);
      if (!intent || !*intent) {
        return intent;
      }
    }
    Result<bool> taken = envlock::TryLockFile(file, LockMode::Exclusive);
    if (taken && *taken) {
      envlock::UnlockIntent(file);
    }
    return taken;
  }
  Result<bool> intent = envlock::TryLockFile(file, LockMode::Shared, envlock::Range::Intent);
  if (!intent || !*intent) {
    return intent;
  }
  Result<bool> taken = envlock::TryLockFile(file, LockMode::Shared);
  envlock::UnlockIntent(file);
  return taken;
}

// One attempt through `file`; when the file it locked is no longer the one at the path (replaced
// meanwhile), the path is opened again into `file` (closing the old one lets go of what it
// held) and the attempt is made again.
Result<bool> tryTakeCurrent(envlock::FilePtr& file, const std::string& path, LockMode mode) {
  for (int attempt = 0; attempt < kMaxReopenings; ++attempt) {
    Result<bool> taken = tryTake(*file, mode);
    if (!taken || !*taken) {
      return taken;
    }
    Result<bool> current = envlock::StillAtPath(*file);
    if (!current) {
      return Fail(current.error());
    }
    if (*current) {
      return true;
    }
    Result<envlock::FilePtr> fresh = openLockFile(path);
    if (!fresh) {
      return Fail(fresh.error());
    }
    file = std::move(*fresh);
  }
  return Fail(NewError(path + ": the lock file kept being replaced while it was locked"));
}

} // namespace

std::string_view LockModeName(LockMode mode) {
  return mode == LockMode::Shared ? "shared" : "exclusive";
}

std::string EnvLockPath(ShellKind kind, std::string_view installationPath) {
  std::string cleaned = kind == ShellKind::Windows ? path::WinClean(installationPath)
                                                   : path::PosixClean(installationPath);
  return cleaned + ".lock";
}

EnvLock::EnvLock(envlock::FilePtr file, LockMode mode) : file_(std::move(file)), mode_(mode) {}
EnvLock::EnvLock(EnvLock&&) noexcept = default;
EnvLock& EnvLock::operator=(EnvLock&&) noexcept = default;
EnvLock::~EnvLock() = default;

void EnvLock::Release() {
  file_.reset();
}

Result<std::optional<EnvLock>> EnvLock::TryAcquire(const std::string& path, LockMode mode) {
  Result<envlock::FilePtr> file = openLockFile(path);
  if (!file) {
    return Fail(file.error());
  }
  Result<bool> taken = tryTakeCurrent(*file, path, mode);
  if (!taken) {
    return Fail(taken.error());
  }
  if (!*taken) {
    return std::optional<EnvLock>(); // closing the file lets go of an intent taken meanwhile
  }
  return std::optional<EnvLock>(EnvLock(std::move(*file), mode));
}

Result<EnvLock> EnvLock::Acquire(const Context& ctx, const std::string& path, LockMode mode,
                                 const std::function<void()>& onWait) {
  Result<envlock::FilePtr> file = openLockFile(path);
  if (!file) {
    return Fail(file.error());
  }
  bool waited = false;
  std::chrono::milliseconds pause = kFirstPoll;
  for (;;) {
    Result<bool> taken = tryTakeCurrent(*file, path, mode);
    if (!taken) {
      return Fail(taken.error());
    }
    if (*taken) {
      return EnvLock(std::move(*file), mode);
    }
    if (!waited) {
      waited = true;
      if (onWait) {
        onWait();
      }
    }
    if (ctx.WaitFor(pause)) {
      return Fail(
          Errorf("wait for the %s environment lock %s: %w", LockModeName(mode), path, ctx.Err()));
    }
    pause = std::min(pause * 2, kLastPoll);
  }
}

Result<EnvLock> LockEnvironments(const Context& ctx, std::string_view transaction, ShellKind kind,
                                 std::string_view installationPath, LockMode mode,
                                 std::optional<std::chrono::seconds> maxWait) {
  const std::string path = EnvLockPath(kind, installationPath);
  auto& log = log::PluginLog();
  std::optional<std::chrono::steady_clock::time_point> waitStart;
  auto [waitCtx, endWait] =
      maxWait ? Context::WithTimeout(ctx, *maxWait) : Context::WithCancel(ctx);
  Result<EnvLock> lock = EnvLock::Acquire(waitCtx, path, mode, [&] {
    waitStart = std::chrono::steady_clock::now();
    log.Info(transaction, "waiting for the %s environment lock %s held by another request",
             LockModeName(mode), path);
  });
  endWait();
  // Only the end of the wait's own bound gives up; any other failure is told as it is.
  if (!lock && maxWait && IsError(lock.error(), ErrDeadlineExceeded()) && !ctx.Done()) {
    return Fail(Errorf("gave up waiting for the %s environment lock %s after %s: another request "
                       "still holds it",
                       LockModeName(mode), path, FormatDuration(*maxWait)));
  }
  if (lock && waitStart) {
    log.Info(transaction, "took the %s environment lock after waiting %s", LockModeName(mode),
             FormatDuration(std::chrono::steady_clock::now() - *waitStart));
  }
  return lock;
}

} // namespace qrp::conda
