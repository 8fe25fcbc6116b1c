// The environment lock itself: where its file lies, how shared and exclusive holds meet inside
// one process and across processes, a wait that ends with its context, and a killed holder
// whose lock the system frees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "conda/lock/env_lock.h"
#include "files/folder.h"
#include "files/posix/access_list.h"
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

// A lock file that others may open can be locked by them: an existing one that is not the plugin
// account's alone (readable and writable by it only, no access list) is replaced by a new one
// before it is used. A descriptor somebody opened while they could (a session user holding the
// old file's lock for ever) holds nothing then.
TEST(EnvLock, ReplacesAnExistingLockFileThatIsNotThePluginsAlone) {
  struct Case {
    const char* name = "";
    mode_t mode = 0;
    bool otherOwner = false; // only where the test runs as root
    bool namedUser = false;  // an access list entry for another user
  };
  const Case cases[] = {
      {"writable by everybody", 0666},
      {"readable by everybody", 0644},
      {"set-id and executable", 06755},
      {"another owner", 0600, true},
      {"a user in its access list", 0600, false, true},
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
    if (c.namedUser) {
      const std::uint32_t none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
      const std::vector<char> blob = files::acl::Encode({{ACL_USER_OBJ, 6, none},
                                                         {ACL_USER, 6, 4321},
                                                         {ACL_GROUP_OBJ, 0, none},
                                                         {ACL_MASK, 6, none},
                                                         {ACL_OTHER, 0, none}});
      ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0),
                0);
    }
    // Opened, and its lock taken, while it was open to others.
    const int early = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(early, 0);
    ASSERT_EQ(::flock(early, LOCK_EX | LOCK_NB), 0);
    struct stat old{};
    ASSERT_EQ(::fstat(early, &old), 0);

    {
      Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(path, LockMode::Exclusive);
      ASSERT_THAT(lock, IsOk());
      EXPECT_TRUE(lock->has_value()) << "the early descriptor still holds the lock";
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600U);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_NE(st.st_ino, old.st_ino) << "the file was changed in place, not replaced";
      EXPECT_LT(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.Path())) {
        names.push_back(e.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"mm.lock"}) << "a replacement was left behind";
    }
    ::close(early);
  }
}

// Made only where only the administrators can write: anybody else could make the file first and
// hold its lock, or put a link there.
TEST(EnvLock, RefusesAFolderOthersCouldMakeTheLockFileIn) {
  for (const mode_t mode : {mode_t{01777}, mode_t{0777}}) {
    SCOPED_TRACE(mode);
    qrp::testing::TempDir dir;
    fs::create_directories(dir.Path("open"));
    ASSERT_EQ(::chmod(dir.Path("open").c_str(), mode), 0);
    const std::string path = dir.Path("open/mm.lock");
    Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(path, LockMode::Shared);
    EXPECT_THAT(lock, ErrorIs(files::ErrOthersCanWrite()));
    EXPECT_FALSE(fs::exists(path));
  }
}

// A waiter that takes the lock of a file that is no longer the one at the path (replaced while
// it waited) opens the path again: it holds the lock that every newcomer meets.
TEST(EnvLock, AWaiterWhoseFileWasReplacedLocksTheFileAtThePath) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Path("mm.lock");
  Holder holder(path, LockMode::Exclusive);
  std::atomic<bool> done{false};
  Result<EnvLock> waited = Fail(NewError("not yet"));
  std::thread waiter([&] {
    auto [ctx, cancel] = Context::WithTimeout(Context(), 20s);
    waited = EnvLock::Acquire(ctx, path, LockMode::Exclusive);
    done = true;
  });
  std::this_thread::sleep_for(100ms); // the waiter has the old file open and polls it
  {
    // An administrator's (or another plugin's) replacement.
    const std::string fresh = dir.Write("fresh", "");
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
  }
  holder.Release(); // frees the old file the waiter polls
  waiter.join();
  ASSERT_THAT(waited, IsOk());
  Result<std::optional<EnvLock>> newcomer = EnvLock::TryAcquire(path, LockMode::Exclusive);
  ASSERT_THAT(newcomer, IsOk());
  EXPECT_FALSE(newcomer->has_value()) << "the waiter holds a file that is no longer the lock";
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
