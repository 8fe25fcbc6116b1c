// The machine-wide environment lock: serialises the work of plugin processes that run at the
// same time and change (or use) the micromamba installation and its environments.
//
// The lock is an operating-system lock on a file (flock on Linux, LockFileEx on Windows), so the
// system releases it when its holder ends, a crash included: a stale lock is impossible. Bot runs
// in the base environment hold it shared; bot environment create-run-remove, base environment
// changes, install, upgrade and uninstall hold it exclusive.
//
// The lock file lies beside the installation folder, not inside it: "<installationPath>.lock" in
// the installation's parent folder (created when missing, as a folder only the administrators
// can write; the lock file is refused in any other). An uninstall removes the whole installation
// folder, so a lock file inside it would vanish under its holder and a newcomer would lock a
// fresh file of the same name. The file is never deleted; one that is not the plugin account's
// alone is replaced by a new one (env_lock_file.h), and a holder checks after taking the lock
// that its file is still the one at the path, opening it again when it is not.
//
// Failures: opening or creating the lock file or its folder gives the operating-system error; a
// wait that ends because its context ends gives an error that wraps the context's error
// (IsError(err, ErrDeadlineExceeded()) holds when the time limit ended it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "conda/command/command_text.h"
#include "conda/lock/env_lock_file.h"

namespace qrp::conda {

// "shared" or "exclusive".
[[nodiscard]] std::string_view LockModeName(LockMode mode);

// The lock file of the installation at installationPath, by the flavour's path rules:
// C:\Tools\mm (with or without a trailing separator) gives C:\Tools\mm.lock.
[[nodiscard]] std::string EnvLockPath(ShellKind kind, std::string_view installationPath);

// A held lock; released when the object goes away (or by Release). Each object opens the lock
// file itself, so two objects conflict like two processes do, in one process too.
class EnvLock {
public:
  // Takes the lock at path in mode, waiting while it is held elsewhere in a conflicting mode.
  // onWait, when given, is called once, and only when the lock is not free at once. The wait
  // ends with ctx: then the result is an error wrapping ctx.Err().
  [[nodiscard]] static Result<EnvLock> Acquire(const Context& ctx, const std::string& path,
                                               LockMode mode,
                                               const std::function<void()>& onWait = {});
  // One attempt without waiting: an empty optional when the lock is held elsewhere.
  [[nodiscard]] static Result<std::optional<EnvLock>> TryAcquire(const std::string& path,
                                                                 LockMode mode);

  EnvLock(EnvLock&&) noexcept;
  EnvLock& operator=(EnvLock&&) noexcept;
  ~EnvLock();

  void Release();
  [[nodiscard]] bool Held() const { return file_ != nullptr; }
  [[nodiscard]] LockMode Mode() const { return mode_; }

private:
  EnvLock(envlock::FilePtr file, LockMode mode);
  envlock::FilePtr file_;
  LockMode mode_;
};

// Takes the environment lock of the installation at installationPath for the request with the
// given transaction. When the lock is not free at once, logs at Info that the request waits, and
// once it is taken, how long it waited. With maxWait the wait gives up after that long with an
// error of its own, which says so (the wait still ends earlier with ctx).
[[nodiscard]] Result<EnvLock>
LockEnvironments(const Context& ctx, std::string_view transaction, ShellKind kind,
                 std::string_view installationPath, LockMode mode,
                 std::optional<std::chrono::seconds> maxWait = std::nullopt);

} // namespace qrp::conda
