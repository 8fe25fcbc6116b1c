// The POSIX side of held folders: links, FIFOs, devices, renamed folders, modes and owners.
#include <linux/posix_acl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/folder.h"
#include "files/folder_test_support.h"
#include "files/posix/access_list.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(FolderReadFilePosix, RefusesLinksAndSpecialFilesWithoutBlocking) {
  const ReadCase cases[] = {
      {"link to a secret",
       [](testing::TempDir& d) {
         d.Write("secret", "root only");
         fs::create_symlink(d.Path("secret"), d.Path("out/x"));
       },
       nullptr},
      {"link to an endless device",
       [](testing::TempDir& d) { fs::create_symlink("/dev/zero", d.Path("out/x")); }, nullptr},
      {"fifo without a writer",
       [](testing::TempDir& d) { ASSERT_EQ(::mkfifo(d.Path("out/x").c_str(), 0600), 0); },
       ErrNotPlainFile()},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expectReadRefused(c, std::chrono::seconds(5)));
  }
}

TEST(FolderReadFilePosix, HeldFolderKeepsBeingReadAfterItsPathIsReplacedByALink) {
  testing::TempDir dir;
  dir.Write("out/Result.txt", "mine");
  dir.Write("victim/Result.txt", "not yours");
  const Folder out = openOrFail(dir.Path("out"));
  fs::rename(dir.Path("out"), dir.Path("moved"));
  fs::create_directory_symlink(dir.Path("victim"), dir.Path("out"));
  auto got = out.ReadFile("Result.txt", kMiB, Clock::now() + std::chrono::seconds(30));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "mine");
}

TEST(FolderChildPosix, MakesFoldersPrivatelyAndRefusesLinks) {
  testing::TempDir dir;
  dir.Write("home/file", "f");
  dir.Write("victim/keep", "k");
  fs::create_directory_symlink(dir.Path("victim"), dir.Path("home/link"));
  const Folder home = openOrFail(dir.Path("home"));

  bool made = false;
  auto rpa = home.Child("rpa", &made);
  ASSERT_THAT(rpa, IsOk());
  EXPECT_TRUE(made);
  EXPECT_EQ(fs::status(dir.Path("home/rpa")).permissions() & fs::perms::all, fs::perms::owner_all);
  auto again = home.Child("rpa", &made);
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(made);

  EXPECT_FALSE(home.Child("link", &made).has_value());
  EXPECT_FALSE(home.Child("link").has_value());
  EXPECT_FALSE(home.Child("file", &made).has_value());
  EXPECT_FALSE(home.Child("..", &made).has_value());
  EXPECT_FALSE(fs::exists(dir.Path("victim/rpa")));
  EXPECT_FALSE(Folder::Open(dir.Path("no-home")).has_value());
  EXPECT_FALSE(fs::exists(dir.Path("no-home")));
}

TEST(FolderWriteNewFilePosix, ReplacesAStaleEntryWithoutWritingThroughIt) {
  testing::TempDir dir;
  dir.Write("victim", "keep");
  dir.Write("run/app.py", "old");
  fs::create_symlink(dir.Path("victim"), dir.Path("run/conda.yaml"));
  const Folder run = openOrFail(dir.Path("run"));
  EXPECT_THAT(run.WriteNewFile("app.py", "new"), IsOk());
  EXPECT_THAT(run.WriteNewFile("conda.yaml", "name: r1"), IsOk());
  EXPECT_EQ(dir.Read("run/app.py"), "new");
  EXPECT_EQ(dir.Read("run/conda.yaml"), "name: r1");
  EXPECT_FALSE(fs::is_symlink(dir.Path("run/conda.yaml")));
  EXPECT_EQ(dir.Read("victim"), "keep");
  EXPECT_EQ(fs::status(dir.Path("run/app.py")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FolderRemoveTreePosix, RemovesLinksButNotWhatTheyPointTo) {
  testing::TempDir dir;
  dir.Write("precious/keep.txt", "keep");
  dir.Write("run/sub/b.txt", "b");
  fs::create_directory_symlink(dir.Path("precious"), dir.Path("run/dirlink"));
  fs::create_symlink(dir.Path("precious/keep.txt"), dir.Path("run/filelink"));
  fs::create_directory_symlink(dir.Path("precious"), dir.Path("linkrun"));
  const Folder top = openOrFail(dir.Path());

  EXPECT_THAT(top.RemoveTree("run"), IsOk());
  EXPECT_THAT(top.RemoveTree("linkrun"), IsOk());

  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path("run"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path("linkrun"))));
  EXPECT_EQ(dir.Read("precious/keep.txt"), "keep");
}

TEST(FolderRemoveTreePosix, HeldParentIsUsedEvenAfterItsPathIsReplacedByALink) {
  testing::TempDir dir;
  dir.Write("home/rpa/r1/Result.txt", "x");
  dir.Write("victim/r1/keep.txt", "keep");
  const Folder rpa = openOrFail(dir.Path("home/rpa"));
  fs::rename(dir.Path("home/rpa"), dir.Path("home/old"));
  fs::create_directory_symlink(dir.Path("victim"), dir.Path("home/rpa"));
  EXPECT_THAT(rpa.RemoveTree("r1"), IsOk());
  EXPECT_EQ(dir.Read("victim/r1/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir.Path("home/old/r1")));
}

// Owners only change when the plugin runs as root.
class FolderOwnerTest : public ::testing::Test {
protected:
  static constexpr uid_t kNobody = 65534;
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "giving folders to another user needs root";
    }
    fs::create_directories(dir_.Path("home"));
    ASSERT_EQ(::chown(dir_.Path("home").c_str(), kNobody, kNobody), 0);
  }
  static struct stat statOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  testing::TempDir dir_;
};

TEST_F(FolderOwnerTest, OutputFolderGoesToTheProfileOwnerAndRunFilesToThemOnly) {
  const Folder home = openOrFail(dir_.Path("home"));
  auto rpa = home.Child("rpa", nullptr);
  ASSERT_FALSE(rpa.has_value()); // not made without being asked
  bool made = false;
  rpa = home.Child("rpa", &made);
  ASSERT_THAT(rpa, IsOk());
  ASSERT_THAT(rpa->GiveToOwnerOf(home), IsOk());
  EXPECT_EQ(statOf(dir_.Path("home/rpa")).st_uid, kNobody);

  fs::create_directories(dir_.Path("work/r1"));
  const Folder work = openOrFail(dir_.Path("work/r1"));
  ASSERT_THAT(work.WriteNewFile("app.py", "print()"), IsOk());
  ASSERT_THAT(work.ShareWithOwnerOf(home, {"app.py"}), IsOk());
  const auto folder = statOf(dir_.Path("work/r1"));
  const auto script = statOf(dir_.Path("work/r1/app.py"));
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  EXPECT_EQ(script.st_uid, 0u);
  EXPECT_EQ(script.st_mode & 07777, 0640u);
  // Through an ACL naming that user, not a group others may share.
  for (const char* p : {"work/r1", "work/r1/app.py"}) {
    EXPECT_GT(::getxattr(dir_.Path(p).c_str(), "system.posix_acl_access", nullptr, 0), 0) << p;
  }
}

// Where the file system keeps no ACLs (ramfs, mounted in a mount namespace of the test program's
// own), the run files go to the owner's primary group instead.
TEST_F(FolderOwnerTest, WithoutACLsRunFilesGoToTheOwnersGroup) {
  const std::string work = dir_.Path("work");
  fs::create_directories(work);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      ::mount("qrp-no-acl", work.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no private mount of a file system without ACLs here";
  }
  fs::create_directories(work + "/r1");
  {
    const Folder home = openOrFail(dir_.Path("home"));
    const Folder run = openOrFail(work + "/r1");
    ASSERT_EQ(run.WriteNewFile("app.py", "print()"), nullptr);
    ASSERT_EQ(run.ShareWithOwnerOf(home, {"app.py"}), nullptr);
    for (const auto& [p, mode] : {std::pair{"work/r1", 0750u}, {"work/r1/app.py", 0640u}}) {
      const auto st = statOf(dir_.Path(p));
      EXPECT_EQ(st.st_uid, 0u) << p;
      EXPECT_EQ(st.st_gid, kNobody) << p;
      EXPECT_EQ(st.st_mode & 07777, mode) << p;
    }
  }
  ::umount2(work.c_str(), MNT_DETACH);
}

// An access list for `folder` (extended-attribute form): the owner all, the owning group and
// others read and search, `extra` (named entries) as given, the mask `mask`.
void setAcl(const std::string& path, const std::vector<acl::Entry>& extra, std::uint16_t mask,
            const char* which = "system.posix_acl_access") {
  const std::uint32_t none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
  std::vector<acl::Entry> entries = {{ACL_USER_OBJ, 7, none}};
  for (const auto& e : extra) {
    if (e.tag == ACL_USER) {
      entries.push_back(e);
    }
  }
  entries.push_back({ACL_GROUP_OBJ, 5, none});
  for (const auto& e : extra) {
    if (e.tag == ACL_GROUP) {
      entries.push_back(e);
    }
  }
  entries.push_back({ACL_MASK, mask, none});
  entries.push_back({ACL_OTHER, 5, none});
  const std::vector<char> blob = acl::Encode(entries);
  ASSERT_EQ(::setxattr(path.c_str(), which, blob.data(), blob.size(), 0), 0) << path;
}

// Who else can change a configured folder: each case builds a chain below a fresh folder of the
// system's temporary folder (sticky, so it counts as safe itself) and names the level and the
// account the answer must give; "" means nobody.
TEST(OthersWhoCanWrite, NamesTheFirstLevelAndWhoCanWriteIt) {
  constexpr unsigned kNobody = 65534;
  struct Case {
    const char* name;
    std::function<void(testing::TempDir&)> setup;
    const char* asked;     // below the temporary folder
    const char* wantLevel; // the level named, "" for nobody
    const char* wantWho = "";
    bool needsRoot = false;
    const char* wantAlso = ""; // a further part of the answer
  } cases[] = {
      {"private chain", [](testing::TempDir&) {}, "a/b", ""},
      {"missing levels judged by their parent", [](testing::TempDir&) {}, "a/missing/deeper", ""},
      {"writable by others",
       [](testing::TempDir& d) { fs::permissions(d.Path("a"), fs::perms::all); }, "a/b", "a",
       "writable by others"},
      {"missing folder below a writable one",
       [](testing::TempDir& d) { fs::permissions(d.Path("a/b"), fs::perms::all); }, "a/b/not/there",
       "a/b", "writable by others"},
      {"sticky and writable by all, as /tmp",
       [](testing::TempDir& d) { ASSERT_EQ(::chmod(d.Path("a").c_str(), 01777), 0); }, "a/b", ""},
      // Anybody may make the missing folder there first, own it, and swap what the plugin
      // makes in it.
      {"missing folder in a sticky folder everybody writes",
       [](testing::TempDir& d) { ASSERT_EQ(::chmod(d.Path("a").c_str(), 01777), 0); },
       "a/missing/deeper", "a", "writable by others, so anybody may make the missing ", false,
       "/a/missing first"},
      {"the folder itself sticky and writable by all",
       [](testing::TempDir& d) { ASSERT_EQ(::chmod(d.Path("a/b").c_str(), 01777), 0); }, "a/b",
       "a/b", "writable by others"},
      {"writable by root's group",
       [](testing::TempDir& d) { ASSERT_EQ(::chmod(d.Path("a").c_str(), 0775), 0); }, "a/b", "", "",
       true},
      {"writable by another group",
       [](testing::TempDir& d) {
         ASSERT_EQ(::chown(d.Path("a").c_str(), 0, kNobody), 0);
         ASSERT_EQ(::chmod(d.Path("a").c_str(), 0775), 0);
       },
       "a/b", "a", "writable by group", true},
      {"owned by another user",
       [](testing::TempDir& d) { ASSERT_EQ(::chown(d.Path("a").c_str(), kNobody, 0), 0); }, "a/b",
       "a", "owned by", true},
      {"another user's link in a sticky folder",
       [](testing::TempDir& d) {
         ASSERT_EQ(::chmod(d.Path("a").c_str(), 01777), 0);
         fs::create_directory_symlink(d.Path("a/b"), d.Path("a/link"));
         ASSERT_EQ(::lchown(d.Path("a/link").c_str(), kNobody, 0), 0);
       },
       "a/link/c", "a/link", "owned by", true},
      {"root's link to a folder others can write",
       [](testing::TempDir& d) {
         fs::create_directories(d.Path("open/inner"));
         fs::permissions(d.Path("open"), fs::perms::all);
         fs::create_directory_symlink(d.Path("open/inner"), d.Path("a/link"));
       },
       "a/link/c", "open", "writable by others"},
      // Lexically a/c, a safe place; the system goes to the link's target and up from there.
      {"a link followed by .. leads next to its target",
       [](testing::TempDir& d) {
         fs::create_directories(d.Path("open/inner"));
         fs::permissions(d.Path("open"), fs::perms::all);
         fs::create_directory_symlink(d.Path("open/inner"), d.Path("a/link"));
       },
       "a/link/../c", "open", "writable by others"},
      // A root:root folder of mode 0775 (the group bits show the list's mask).
      {"a user named in the access list may write",
       [](testing::TempDir& d) { setAcl(d.Path("a"), {{ACL_USER, 7, kNobody}}, 7); }, "a/b", "a",
       "writable by ", false, "(uid 65534) through its access list"},
      {"a group named in the access list may write",
       [](testing::TempDir& d) { setAcl(d.Path("a/b"), {{ACL_GROUP, 7, kNobody}}, 7); }, "a/b",
       "a/b", "writable by ", false, "(gid 65534) through its access list"},
      {"the mask takes a named user's write away",
       [](testing::TempDir& d) { setAcl(d.Path("a"), {{ACL_USER, 7, kNobody}}, 5); }, "a/b", ""},
      {"the folder's default list gives a user write to what is made in it",
       [](testing::TempDir& d) {
         setAcl(d.Path("a/b"), {{ACL_USER, 7, kNobody}}, 7, "system.posix_acl_default");
       },
       "a/b", "a/b", "gives ", false, "(uid 65534) write access to what is made in it"},
      {"a default list above the folder passes nothing to it",
       [](testing::TempDir& d) {
         setAcl(d.Path("a"), {{ACL_USER, 7, kNobody}}, 7, "system.posix_acl_default");
       },
       "a/b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      continue; // changing owners needs root
    }
    testing::TempDir dir;
    fs::create_directories(dir.Path("a/b"));
    c.setup(dir);
    auto who = OthersWhoCanWrite(dir.Path() + "/" + c.asked); // as given: no cleaning
    ASSERT_THAT(who, IsOk());
    if (*c.wantLevel == '\0') {
      EXPECT_EQ(*who, "");
    } else {
      EXPECT_THAT(*who, ::testing::StartsWith(dir.Path(c.wantLevel) + ": " + c.wantWho));
      EXPECT_THAT(*who, ::testing::HasSubstr(c.wantAlso));
    }
  }
  // Root's own folders all the way up.
  EXPECT_THAT(OthersWhoCanWrite("/usr/share/not-there/deeper"),
              ::qrp::testing::IsOkAndHolds(std::string()));
}

} // namespace
} // namespace qrp::files
