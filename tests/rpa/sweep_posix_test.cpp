// The sweep of left run folders against what else a work root may hold: live runs, folders that
// are no runs, links to folders and lock files elsewhere, and a passed deadline.
#include "rpa/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::rpa {
namespace {

using ::qrp::testing::IsOk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A run folder as a run leaves it: its files, a nested folder and the lock file.
void leftRun(testing::TempDir& d, const std::string& name) {
  d.Write("work/" + name + "/app.py", "script");
  d.Write("work/" + name + "/Output/deep/Result.txt", "42");
  d.Write("work/" + name + "/+run.lock", "");
}

TEST(SweepRunFolders, RemovesOnlyRunFoldersNoLiveRunHolds) {
  struct Case {
    const char* name;
    std::function<void(testing::TempDir&)> setup;
    bool removed;               // work/r is gone afterwards
    const char* untouched = ""; // a path outside the work root that must stay
  } cases[] = {
      {"stopped run", [](testing::TempDir& d) { leftRun(d, "r"); }, true},
      {"folder without a lock file: no run, or one only being made",
       [](testing::TempDir& d) { d.Write("work/r/app.py", "x"); }, false},
      {"file in place of a run folder", [](testing::TempDir& d) { d.Write("work/r", "x"); }, false},
      {"link to a left run elsewhere",
       [](testing::TempDir& d) {
         leftRun(d, "../elsewhere");
         fs::create_directory_symlink(d.Path("elsewhere"), d.Path("work/r"));
       },
       false, "elsewhere/app.py"},
      {"lock file that is a link",
       [](testing::TempDir& d) {
         d.Write("outside.lock", "");
         d.Write("work/r/app.py", "x");
         fs::create_symlink(d.Path("outside.lock"), d.Path("work/r/+run.lock"));
       },
       false, "outside.lock"},
      {"lock file that is a folder",
       [](testing::TempDir& d) { fs::create_directories(d.Path("work/r/+run.lock")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::create_directories(dir.Path("work"));
    c.setup(dir);
    auto root = files::Folder::Open(dir.Path("work"));
    ASSERT_THAT(root, IsOk());
    EXPECT_EQ(SweepRunFolders(*root, Clock::now() + std::chrono::seconds(30), "txn"),
              c.removed ? 1 : 0);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.Path("work/r"))), !c.removed);
    if (*c.untouched != '\0') {
      EXPECT_TRUE(fs::exists(dir.Path(c.untouched)));
    }
  }
}

TEST(SweepRunFolders, LeavesALiveRunAndStopsAtItsDeadline) {
  testing::TempDir dir;
  leftRun(dir, "live");
  leftRun(dir, "stopped");
  auto root = files::Folder::Open(dir.Path("work"));
  ASSERT_THAT(root, IsOk());
  auto live = root->Child("live");
  ASSERT_THAT(live, IsOk());
  auto held = live->LockFile(RunLockName, false);
  ASSERT_THAT(held, IsOk());

  EXPECT_EQ(SweepRunFolders(*root, Clock::now() - std::chrono::seconds(1), "txn"), 0);
  EXPECT_TRUE(fs::exists(dir.Path("work/stopped/app.py")));

  EXPECT_EQ(SweepRunFolders(*root, Clock::now() + std::chrono::seconds(30), "txn"), 1);
  EXPECT_FALSE(fs::exists(dir.Path("work/stopped")));
  EXPECT_TRUE(fs::exists(dir.Path("work/live/app.py")));

  // Once its run has ended, the next sweep takes it.
  *held = files::FileLock();
  EXPECT_EQ(SweepRunFolders(*root, Clock::now() + std::chrono::seconds(30), "txn"), 1);
  EXPECT_FALSE(fs::exists(dir.Path("work/live")));
}

// A removal cut short keeps the lock file, so that the folder is still a run folder to sweep.
TEST(RemoveRunFolder, CutShortKeepsTheLockFileForTheSweep) {
  testing::TempDir dir;
  leftRun(dir, "r");
  auto root = files::Folder::Open(dir.Path("work"));
  ASSERT_THAT(root, IsOk());
  auto run = root->Child("r");
  ASSERT_THAT(run, IsOk());
  auto lock = run->LockFile(RunLockName, false);
  ASSERT_THAT(lock, IsOk());
  *run = files::Folder();
  const ErrorPtr err = RemoveRunFolder(*root, "r", *lock, Clock::now() - std::chrono::seconds(1));
  *lock = files::FileLock();
  EXPECT_TRUE(IsError(err, files::ErrRemoveDeadline())) << (err ? err->Text() : "no error");
  EXPECT_TRUE(fs::exists(dir.Path("work/r/+run.lock")));
  EXPECT_EQ(SweepRunFolders(*root, Clock::now() + std::chrono::seconds(30), "txn"), 1);
  EXPECT_FALSE(fs::exists(dir.Path("work/r")));
}

// A run folder whose tree is deeper than a removal may hold descriptors for (the bot of a system
// run can make one) is swept in one go, not passed over and walked again by every sweep.
TEST(SweepRunFolders, RemovesARunFolderOfAnyDepth) {
  testing::TempDir dir;
  leftRun(dir, "deep");
  int fd = ::open(dir.Path("work/deep/Output").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2000; ++i) { // deeper than any path the system takes
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  ::close(fd);
  auto root = files::Folder::Open(dir.Path("work"));
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(SweepRunFolders(*root, Clock::now() + std::chrono::seconds(60), "txn"), 1);
  EXPECT_FALSE(fs::exists(dir.Path("work/deep")));
}

} // namespace
} // namespace qrp::rpa
