// Folders a hostile user may change under the plugin: what is read, written, made and removed
// stays inside the held folder, and nothing blocks, spins or grows without bound. The cases
// with links, FIFOs, modes and owners are in folder_posix_test.cpp, the Windows-only ones in
// folder_win_test.cpp.
#include "files/folder.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "files/folder_test_support.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(FolderReadFile, RefusesEverythingButOneSmallPlainFile) {
  const ReadCase cases[] = {
      {"hard link to another file",
       [](testing::TempDir& d) {
         d.Write("secret", "root only");
         fs::create_hard_link(d.Path("secret"), d.Path("out/x"));
       },
       ErrNotPlainFile()},
      {"folder", [](testing::TempDir& d) { fs::create_directory(d.Path("out/x")); },
       ErrNotPlainFile()},
      {"larger than the limit",
       [](testing::TempDir& d) { d.Write("out/x", std::string(kMiB + 1, 'a')); },
       ErrFileTooLarge()},
      {"missing", [](testing::TempDir&) {}, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expectReadRefused(c));
  }
}

TEST(FolderReadFile, ReadsAPlainFileAndRefusesNamesThatAreNotOneElement) {
  testing::TempDir dir;
  dir.Write("out/Result.txt", "42");
  dir.Write("out/sub/x", "below");
  dir.Write("secret", "s");
  const Folder out = openOrFail(dir.Path("out"));
  const auto later = Clock::now() + std::chrono::seconds(30);
  auto got = out.ReadFile("Result.txt", 2, later);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "42");
  for (const char* name : {"../secret", "sub/x", "..", ".", "", "C:x"}) {
    EXPECT_FALSE(out.ReadFile(name, kMiB, later).has_value()) << name;
  }
  auto late = out.ReadFile("Result.txt", kMiB, Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late, ErrorIs(ErrReadDeadline()));
}

TEST(FolderChild, MakesFoldersOnlyWhenAskedAndRefusesFiles) {
  testing::TempDir dir;
  dir.Write("home/file", "f");
  const Folder home = openOrFail(dir.Path("home"));

  EXPECT_FALSE(home.Child("rpa").has_value());
  bool made = false;
  auto rpa = home.Child("rpa", &made);
  ASSERT_THAT(rpa, IsOk());
  EXPECT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(dir.Path("home/rpa")));
  auto again = home.Child("rpa", &made);
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(made);

  EXPECT_FALSE(home.Child("file", &made).has_value());
  EXPECT_FALSE(home.Child("..", &made).has_value());
  EXPECT_FALSE(Folder::Open(dir.Path("no-home")).has_value());
  EXPECT_FALSE(fs::exists(dir.Path("no-home")));
}

TEST(FolderWriteNewFile, ReplacesAStaleFile) {
  testing::TempDir dir;
  dir.Write("run/app.py", "old");
  const Folder run = openOrFail(dir.Path("run"));
  EXPECT_THAT(run.WriteNewFile("app.py", "new"), IsOk());
  EXPECT_THAT(run.WriteNewFile("conda.yaml", "name: r1"), IsOk());
  EXPECT_EQ(dir.Read("run/app.py"), "new");
  EXPECT_EQ(dir.Read("run/conda.yaml"), "name: r1");
  EXPECT_NE(run.WriteNewFile("../x", "escape"), nullptr);
  EXPECT_FALSE(fs::exists(dir.Path("x")));
}

TEST(FolderRemoveTree, RemovesNestedFoldersAndReadOnlyFiles) {
  testing::TempDir dir;
  dir.Write("run/a.txt", "a");
  dir.Write("run/sub/deeper/b.txt", "b");
  fs::permissions(dir.Path("run/sub/deeper/b.txt"), fs::perms::owner_read);
  const Folder top = openOrFail(dir.Path());

  EXPECT_THAT(top.RemoveTree("run"), IsOk());
  EXPECT_THAT(top.RemoveTree("absent"), IsOk());
  EXPECT_NE(top.RemoveTree("../x"), nullptr);
  EXPECT_FALSE(fs::exists(dir.Path("run")));
}

} // namespace
} // namespace qrp::files
