// Folders only the administrators may change, opened and made level by level (POSIX): what is
// made, where nothing may be made, links as the system follows them, and removal of trees of any
// depth with few descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/folder.h"
#include "files/folder_test_support.h"
#include "files/posix/access_list.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kNobody = 65534;

struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool hasList(const std::string& path, const char* which) {
  return ::getxattr(path.c_str(), which, nullptr, 0) >= 0;
}

// A default access list on `path` that gives the user nobody everything on what is made inside.
void giveNobodyWhatIsMadeIn(const std::string& path) {
  const std::uint32_t none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
  const std::vector<char> blob = acl::Encode({{ACL_USER_OBJ, 7, none},
                                              {ACL_USER, 7, kNobody},
                                              {ACL_GROUP_OBJ, 5, none},
                                              {ACL_MASK, 7, none},
                                              {ACL_OTHER, 5, none}});
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_default", blob.data(), blob.size(), 0), 0);
}

class StrictUmask {
public:
  StrictUmask() : previous_(::umask(077)) {}
  ~StrictUmask() { ::umask(previous_); }
  StrictUmask(const StrictUmask&) = delete;
  StrictUmask& operator=(const StrictUmask&) = delete;

private:
  mode_t previous_;
};

TEST(FolderOpenAdminOnly, MakesMissingLevelsThePluginsAloneWhateverTheMaskAndTheDefaultList) {
  testing::TempDir dir;
  giveNobodyWhatIsMadeIn(dir.Path());
  const StrictUmask mask;
  auto folder = Folder::OpenAdminOnly(dir.Path("x/y/z"), true);
  ASSERT_THAT(folder, IsOk());
  for (const char* level : {"x", "x/y", "x/y/z"}) {
    SCOPED_TRACE(level);
    const struct stat st = statOf(dir.Path(level));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    EXPECT_FALSE(hasList(dir.Path(level), "system.posix_acl_access"));
    EXPECT_FALSE(hasList(dir.Path(level), "system.posix_acl_default"));
  }
  EXPECT_THAT(folder->WriteNewFile("f", "made"), IsOk());
  EXPECT_EQ(dir.Read("x/y/z/f"), "made");
  // Made already: opened as it is.
  EXPECT_THAT(Folder::OpenAdminOnly(dir.Path("x/y/z"), true), IsOk());
  EXPECT_THAT(Folder::OpenAdminOnly(dir.Path("x/y/z"), false), IsOk());
}

// The session user could make the folder between the check and its use, own it, and exchange
// what root makes in it.
TEST(FolderOpenAdminOnly, MakesNothingWhereAnybodyCouldMakeItFirst) {
  for (const mode_t mode : {mode_t{01777}, mode_t{0777}}) {
    SCOPED_TRACE(mode);
    testing::TempDir dir;
    fs::create_directories(dir.Path("open"));
    ASSERT_EQ(::chmod(dir.Path("open").c_str(), mode), 0);
    for (const bool make : {true, false}) {
      auto folder = Folder::OpenAdminOnly(dir.Path("open/rpa/work"), make);
      EXPECT_THAT(folder, ErrorIs(ErrOthersCanWrite()));
      EXPECT_THAT(folder, HasErrorText(HasSubstr(dir.Path("open") + ": writable by others")));
    }
    EXPECT_FALSE(fs::exists(dir.Path("open/rpa")));
  }
}

TEST(FolderOpenAdminOnly, RefusesALevelAnotherUserMadeFirst) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  testing::TempDir dir;
  fs::create_directories(dir.Path("sticky/rpa"));
  ASSERT_EQ(::chmod(dir.Path("sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chown(dir.Path("sticky/rpa").c_str(), kNobody, kNobody), 0);
  auto folder = Folder::OpenAdminOnly(dir.Path("sticky/rpa/work"), true);
  EXPECT_THAT(folder, ErrorIs(ErrOthersCanWrite()));
  EXPECT_THAT(folder, HasErrorText(HasSubstr(dir.Path("sticky/rpa") + ": owned by")));
  EXPECT_FALSE(fs::exists(dir.Path("sticky/rpa/work")));
  // A root-owned folder in a sticky one stays root's: it is used.
  fs::create_directories(dir.Path("sticky/root-owned"));
  EXPECT_THAT(Folder::OpenAdminOnly(dir.Path("sticky/root-owned/work"), true), IsOk());
}

// "a/link/.." is where the system finds it, next to the link's target, not "a".
TEST(FolderOpenAdminOnly, FollowsLinksAndDotDotAsTheSystemDoes) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("a"));
  fs::create_directories(dir.Path("b/inner"));
  fs::create_directory_symlink("../b/inner", dir.Path("a/link"));
  auto folder = Folder::OpenAdminOnly(dir.Path() + "/a/link/../made", true);
  ASSERT_THAT(folder, IsOk());
  EXPECT_TRUE(fs::is_directory(dir.Path("b/made")));
  EXPECT_FALSE(fs::exists(dir.Path("a/made")));
  EXPECT_THAT(folder->WriteNewFile("f", "x"), IsOk());
  EXPECT_EQ(dir.Read("b/made/f"), "x");
}

TEST(FolderOpenAdminOnly, KeepsTheFolderItJudgedWhenItsPathChanges) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("a/b"));
  auto folder = Folder::OpenAdminOnly(dir.Path("a/b"), false);
  ASSERT_THAT(folder, IsOk());
  fs::rename(dir.Path("a/b"), dir.Path("a/judged"));
  fs::create_directories(dir.Path("a/b"));
  ASSERT_THAT(folder->WriteNewFile("f", "x"), IsOk());
  EXPECT_TRUE(fs::exists(dir.Path("a/judged/f")));
  EXPECT_FALSE(fs::exists(dir.Path("a/b/f")));
}

TEST(FolderOpenAdminOnly, AMissingFolderIsNotMadeUnlessAsked) {
  testing::TempDir dir;
  auto folder = Folder::OpenAdminOnly(dir.Path("missing"), false);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(IsError(folder.error(), ErrOthersCanWrite())) << folder.error()->Text();
  EXPECT_FALSE(fs::exists(dir.Path("missing")));
  dir.Write("file", "x");
  EXPECT_FALSE(Folder::OpenAdminOnly(dir.Path("file"), true).has_value());
  EXPECT_FALSE(Folder::OpenAdminOnly(dir.Path("file/below"), true).has_value());
}

TEST(MakeTraversable, OpensThePathOnlyWhereTheAdministratorsAloneCanChangeIt) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("w"));
  ASSERT_EQ(::chmod(dir.Path("w").c_str(), 0700), 0);
  ASSERT_THAT(MakeTraversable(dir.Path("w")), IsOk());
  EXPECT_EQ(statOf(dir.Path("w")).st_mode & 07777, 0711U);

  fs::create_directories(dir.Path("open/w"));
  ASSERT_EQ(::chmod(dir.Path("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.Path("open/w").c_str(), 0700), 0);
  EXPECT_THAT(MakeTraversable(dir.Path("open/w")), ErrorIs(ErrOthersCanWrite()));
  EXPECT_EQ(statOf(dir.Path("open/w")).st_mode & 07777, 0700U);
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A chain of `depth` folders "d" below `top`, made through descriptors (its path is longer than
// the system takes), with a file at the bottom and one on every tenth level.
void makeChain(const std::string& top, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    if (i % 10 == 0) {
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
    }
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

// A tree of any depth is removed, with a bounded number of descriptors (an earlier cap of 256
// levels left such a tree for every sweep to walk again).
TEST(FolderRemoveTreePosix, RemovesATreeOfAnyDepthWithFewDescriptors) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("run"));
  ASSERT_NO_FATAL_FAILURE(makeChain(dir.Path("run"), 3000));
  const Folder top = openOrFail(dir.Path());

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit few = before;
  few.rlim_cur = static_cast<rlim_t>(openDescriptors()) + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const ErrorPtr err = top.RemoveTree("run");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  EXPECT_THAT(err, IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path("run"))));
}

// A removal stopped by its deadline keeps what it removed, and the next one goes on from there.
TEST(FolderRemoveTreePosix, ADeepRemovalCutShortGoesOnNextTime) {
  testing::TempDir dir;
  fs::create_directories(dir.Path("run"));
  ASSERT_NO_FATAL_FAILURE(makeChain(dir.Path("run"), 500));
  const Folder top = openOrFail(dir.Path());
  EXPECT_THAT(top.RemoveTree("run", Clock::now() - std::chrono::seconds(1)),
              ErrorIs(ErrRemoveDeadline()));
  EXPECT_TRUE(fs::exists(dir.Path("run/d")));
  EXPECT_THAT(top.RemoveTree("run", Clock::now() + std::chrono::seconds(60)), IsOk());
  EXPECT_FALSE(fs::exists(dir.Path("run")));
}

} // namespace
} // namespace qrp::files
