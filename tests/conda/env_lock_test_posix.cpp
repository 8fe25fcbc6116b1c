// The environment lock itself: where its file lies, how shared and exclusive holds meet inside
// one process and across processes, a wait that ends with its context, and a killed holder
// whose lock the system frees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "conda/lock/env_lock.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another process holding the lock: forked before the test starts threads of its own, it takes
// the lock through EnvLock, says so over a pipe and keeps it until the pipe to it closes or it is
// killed.
class Holder {
public:
  Holder(const std::string& path, LockMode mode) {
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the parent's closing of its end may end the wait below.
      ::close(down[1]);
      ::close(up[0]);
      Result<EnvLock> lock = EnvLock::Acquire(Context(), path, mode);
      const char said = lock ? 'y' : 'n';
      (void)!::write(up[1], &said, 1);
      char ignored;
      (void)!::read(down[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_ = down[1];
    char said = 0;
    if (pid_ < 0 || ::read(up[0], &said, 1) != 1 || said != 'y') {
      ADD_FAILURE() << "the holder did not take the lock";
    }
    ::close(up[0]);
  }
  ~Holder() { Kill(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Lets the holder end normally.
  void Release() { end(0); }
  // Ends the holder as a crash would: it has no chance to unlock.
  void Kill() { end(SIGKILL); }

private:
  void end(int signal) {
    if (pid_ <= 0) {
      return;
    }
    if (signal != 0) {
      ::kill(pid_, signal);
    }
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int release_ = -1;
};

std::string modeName(LockMode mode) {
  return std::string(LockModeName(mode));
}

TEST(EnvLockPath, LiesBesideTheInstallationFolder) {
  struct Case {
    ShellKind kind;
    std::string installation, want;
  };
  const Case cases[] = {
      {ShellKind::Windows, R"(C:\Tools\mm)", R"(C:\Tools\mm.lock)"},
      {ShellKind::Windows, R"(C:\Tools\mm\)", R"(C:\Tools\mm.lock)"},
      {ShellKind::Windows, "C:/Program Files/rpa/./mm", R"(C:\Program Files\rpa\mm.lock)"},
      {ShellKind::Posix, "/opt/rpa/mm", "/opt/rpa/mm.lock"},
      {ShellKind::Posix, "/opt/rpa//mm/", "/opt/rpa/mm.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvLockPath(c.kind, c.installation), c.want) << c.installation;
  }
}

TEST(EnvLock, SharedHoldsMeetAndExclusiveOnesExcludeInAndAcrossProcesses) {
  struct Case {
    LockMode held, wanted;
    bool compatible;
  };
  const Case cases[] = {
      {LockMode::Shared, LockMode::Shared, true},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Exclusive, LockMode::Exclusive, false},
  };
  qrp::testing::TempDir dir;
  // The folder above the lock file is made as needed.
  const std::string path = dir.Path("rpa/mm.lock");
  for (const auto& c : cases) {
    const std::string label = modeName(c.held) + " then " + modeName(c.wanted);
    for (const bool otherProcess : {false, true}) {
      SCOPED_TRACE(label + (otherProcess ? " across processes" : " in one process"));
      std::optional<Holder> holder;
      std::optional<EnvLock> ours;
      if (otherProcess) {
        holder.emplace(path, c.held);
      } else {
        Result<std::optional<EnvLock>> held = EnvLock::TryAcquire(path, c.held);
        ASSERT_TRUE(held && *held) << (held ? "busy" : held.error()->Text());
        ours = std::move(*held);
      }

      Result<std::optional<EnvLock>> second = EnvLock::TryAcquire(path, c.wanted);
      ASSERT_THAT(second, IsOk());
      EXPECT_EQ(second->has_value(), c.compatible);

      // Once the first hold ends the lock is free in any mode.
      second->reset();
      if (holder) {
        holder->Release();
      }
      ours.reset();
      Result<std::optional<EnvLock>> after = EnvLock::TryAcquire(path, LockMode::Exclusive);
      ASSERT_THAT(after, IsOk());
      EXPECT_TRUE(after->has_value());
    }
  }
  EXPECT_TRUE(fs::is_regular_file(path)) << "the lock file stays for the next holder";
}

TEST(EnvLock, AFreeLockIsTakenWithoutWaiting) {
  qrp::testing::TempDir dir;
  int waits = 0;
  Result<EnvLock> shared =
      EnvLock::Acquire(Context(), dir.Path("mm.lock"), LockMode::Shared, [&] { ++waits; });
  ASSERT_THAT(shared, IsOk());
  EXPECT_TRUE(shared->Held());
  EXPECT_EQ(shared->Mode(), LockMode::Shared);
  EXPECT_EQ(waits, 0);
  shared->Release();
  EXPECT_FALSE(shared->Held());
}

TEST(EnvLock, AWaitEndsWithItsContextAndTakesNothing) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Path("mm.lock");
  Holder holder(path, LockMode::Exclusive);

  struct Case {
    const char* name;
    std::function<std::pair<Context, std::function<void()>>()> context;
    bool cancelWhileWaiting; // else the time limit ends the wait
    ErrorPtr want;
  };
  const Case cases[] = {
      {"time limit", [] { return Context::WithTimeout(Context(), 300ms); }, false,
       ErrDeadlineExceeded()},
      {"cancelled", [] { return Context::WithCancel(Context()); }, true, ErrCanceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.context();
    std::atomic<int> waits = 0;
    std::thread canceller([&, cancel = cancel] {
      if (c.cancelWhileWaiting) {
        while (waits == 0) {
          std::this_thread::sleep_for(5ms);
        }
        cancel();
      }
    });
    Result<EnvLock> lock = EnvLock::Acquire(ctx, path, LockMode::Shared, [&] { ++waits; });
    canceller.join();

    ASSERT_FALSE(lock.has_value());
    EXPECT_THAT(lock, ErrorIs(c.want));
    EXPECT_EQ(lock.error()->Text(),
              "wait for the shared environment lock " + path + ": " + c.want->Text());
    EXPECT_EQ(waits, 1);
  }

  // The given-up waits left nothing behind: once the holder ends, the lock is free.
  holder.Release();
  Result<std::optional<EnvLock>> after = EnvLock::TryAcquire(path, LockMode::Exclusive);
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE(after->has_value());
}

// Shared holders that keep overlapping must not starve an exclusive request: once it waits,
// new shared requests wait behind it; it gets the lock when the holders before it are done, and
// a waiter whose wait ends leaves no intent behind.
TEST(EnvLock, AWaitingExclusiveRequestGoesBeforeNewSharedHolders) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Path("mm.lock");
  Result<std::optional<EnvLock>> running = EnvLock::TryAcquire(path, LockMode::Shared);
  ASSERT_TRUE(running.has_value() && running->has_value());

  std::atomic<bool> waiting = false;
  std::atomic<bool> got = false;
  std::thread exclusive([&] {
    Result<EnvLock> lock =
        EnvLock::Acquire(Context(), path, LockMode::Exclusive, [&] { waiting = true; });
    ASSERT_THAT(lock, IsOk());
    got = true;
    std::this_thread::sleep_for(200ms);
  });
  while (!waiting) {
    std::this_thread::sleep_for(5ms);
  }
  // Only a shared holder holds the lock, yet a newcomer does not overtake the waiting request.
  Result<std::optional<EnvLock>> newcomer = EnvLock::TryAcquire(path, LockMode::Shared);
  ASSERT_THAT(newcomer, IsOk());
  EXPECT_FALSE(newcomer->has_value());
  EXPECT_FALSE(got);

  running->reset(); // the run before it ends
  Result<EnvLock> after = EnvLock::Acquire(Context(), path, LockMode::Shared);
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE(got) << "the shared request was served before the waiting exclusive one";
  exclusive.join();

  // An exclusive wait given up by its context releases its intent with it.
  auto [ctx, cancel] = Context::WithTimeout(Context(), 200ms);
  EXPECT_FALSE(EnvLock::Acquire(ctx, path, LockMode::Exclusive).has_value());
  Result<std::optional<EnvLock>> second = EnvLock::TryAcquire(path, LockMode::Shared);
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(second->has_value()) << "a given-up exclusive wait still blocks shared requests";
}

TEST(EnvLock, AKilledHolderFreesTheLockForAWaiter) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Path("mm.lock");
  for (const LockMode held : {LockMode::Shared, LockMode::Exclusive}) {
    SCOPED_TRACE(modeName(held));
    Holder holder(path, held);
    std::atomic<bool> waiting = false;
    std::thread killer([&] {
      while (!waiting) {
        std::this_thread::sleep_for(5ms);
      }
      holder.Kill();
    });
    // Bounded, so that a lock the system never frees fails the test instead of hanging it.
    auto [ctx, cancel] = Context::WithTimeout(Context(), 20s);
    Result<EnvLock> lock =
        EnvLock::Acquire(ctx, path, LockMode::Exclusive, [&] { waiting = true; });
    killer.join();
    ASSERT_THAT(lock, IsOk());
    EXPECT_TRUE(lock->Held());
  }
}

// Whatever lies at the lock file's name, the plugin never creates, locks or changes anything
// through it: a link (dangling or not), a FIFO (which must not block the open) and a second name
// of another file are refused, and their targets stay as they were.
TEST(EnvLock, RefusesALinkAFifoAndASecondNameAtTheLockPath) {
  struct Case {
    const char* name;
    std::function<void(const qrp::testing::TempDir&, const std::string&)> plant;
  };
  const Case cases[] = {
      {"link to a missing file",
       [](const auto& dir, const std::string& at) {
         ASSERT_EQ(::symlink(dir.Path("target").c_str(), at.c_str()), 0);
       }},
      {"link to a file",
       [](const auto& dir, const std::string& at) {
         dir.Write("target", "keep");
         ASSERT_EQ(::chmod(dir.Path("target").c_str(), 0644), 0);
         ASSERT_EQ(::symlink(dir.Path("target").c_str(), at.c_str()), 0);
       }},
      {"fifo",
       [](const auto&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"hard link",
       [](const auto& dir, const std::string& at) {
         dir.Write("target", "keep");
         ASSERT_EQ(::chmod(dir.Path("target").c_str(), 0644), 0);
         ASSERT_EQ(::link(dir.Path("target").c_str(), at.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qrp::testing::TempDir dir;
    const std::string path = dir.Path("mm.lock");
    c.plant(dir, path);

    Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(path, LockMode::Exclusive);
    ASSERT_FALSE(lock.has_value()) << "the lock was taken through the planted entry";
    EXPECT_NE(lock.error()->Text().find(path), std::string::npos) << lock.error()->Text();

    struct stat target{};
    if (::stat(dir.Path("target").c_str(), &target) == 0) {
      EXPECT_EQ(target.st_mode & 07777, 0644U) << "the target's mode was changed";
      EXPECT_EQ(dir.Read("target"), "keep");
    } else {
      EXPECT_EQ(errno, ENOENT) << "a link's missing target was created";
    }
  }
}

// A lock file that others may open can be locked by them: an existing one is made the plugin
// account's own, readable and writable by it only, before it is used.
TEST(EnvLock, RepairsTheOwnerAndModeOfAnExistingLockFile) {
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner; // only where the test runs as root
  };
  const Case cases[] = {
      {"writable by everybody", 0666, false},
      {"readable by everybody", 0644, false},
      {"set-id and executable", 06755, false},
      {"another owner", 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) {
      continue; // only root can give a file away
    }
    qrp::testing::TempDir dir;
    const std::string path = dir.Write("mm.lock", "");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    }

    Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(path, LockMode::Shared);
    ASSERT_THAT(lock, IsOk());
    EXPECT_TRUE(lock->has_value());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST(LockEnvironments, LogsWithTheTransactionOnlyWhenTheRequestWaits) {
  qrp::testing::TempDir dir;
  const std::string installation = dir.Path("rpa/mm");
  const std::string path = installation + ".lock";
  qrp::testing::LogCapture logs(log::LevelInfo);

  {
    Result<EnvLock> free =
        LockEnvironments(Context(), "txn-free", ShellKind::Posix, installation, LockMode::Shared);
    ASSERT_THAT(free, IsOk());
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(logs.Text(), "");
  }

  Holder holder(path, LockMode::Shared);
  std::thread releaser([&] {
    while (!logs.Contains("waiting for")) {
      std::this_thread::sleep_for(5ms);
    }
    holder.Release();
  });
  auto [ctx, cancel] = Context::WithTimeout(Context(), 20s);
  Result<EnvLock> lock =
      LockEnvironments(ctx, "txn-wait", ShellKind::Posix, installation, LockMode::Exclusive);
  releaser.join();
  ASSERT_THAT(lock, IsOk());

  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2U) << logs.Text();
  EXPECT_NE(lines[0].find("txn-wait"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("waiting for the exclusive environment lock " + path +
                          " held by another request"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("took the exclusive environment lock after waiting "), std::string::npos)
      << lines[1];
}

} // namespace
} // namespace qrp::conda
