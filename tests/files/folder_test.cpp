// Removing a run's folders never follows a link out of them.
#include "rpa/remove_tree.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qrp::rpa {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesNestedFoldersAndFiles) {
  testing::TempDir dir;
  dir.Write("run/a.txt", "a");
  dir.Write("run/sub/deeper/b.txt", "b");
  fs::permissions(dir.Path("run/sub/deeper/b.txt"), fs::perms::owner_read);
  EXPECT_EQ(RemoveTree(dir.Path("run")), nullptr);
  EXPECT_FALSE(fs::exists(dir.Path("run")));
  EXPECT_TRUE(fs::exists(dir.Path()));
}

TEST(RemoveTree, RemovesLinksButNotWhatTheyPointTo) {
  testing::TempDir dir;
  dir.Write("precious/keep.txt", "keep");
  dir.Write("run/Output/x.txt", "x");
  fs::create_directory_symlink(dir.Path("precious"), dir.Path("run/Output/dirlink"));
  fs::create_symlink(dir.Path("precious/keep.txt"), dir.Path("run/Output/filelink"));
  fs::create_directory_symlink(dir.Path("precious"), dir.Path("linkrun"));

  EXPECT_EQ(RemoveTree(dir.Path("run")), nullptr);
  EXPECT_EQ(RemoveTree(dir.Path("linkrun")), nullptr);

  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path("run"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path("linkrun"))));
  EXPECT_EQ(dir.Read("precious/keep.txt"), "keep");
}

TEST(RemoveTree, MissingPathIsNotAFailure) {
  testing::TempDir dir;
  EXPECT_EQ(RemoveTree(dir.Path("absent")), nullptr);
  EXPECT_EQ(RemoveTree(dir.Path("absent/deeper")), nullptr);
}

} // namespace
} // namespace qrp::rpa
