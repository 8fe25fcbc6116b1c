// The Windows side of held folders: a held folder, and every folder above it, cannot be renamed
// away while it is held, so the path below it keeps naming what was checked.
#include <windows.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win/unicode.h"
#include "files/folder.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::IsOk;

bool renames(const std::string& from, const std::string& to) {
  return ::MoveFileExW(win::Utf8ToWide(from).c_str(), win::Utf8ToWide(to).c_str(), 0) != 0;
}

TEST(FolderWin, HeldFolderAndItsParentsCannotBeRenamedUntilReleased) {
  testing::TempDir dir;
  dir.Write("home/rpa/r1/Result.txt", "mine");
  auto home = Folder::Open(dir.Path("home"));
  ASSERT_THAT(home, IsOk());
  auto rpa = home->Child("rpa");
  ASSERT_THAT(rpa, IsOk());
  auto run = rpa->Child("r1");
  ASSERT_THAT(run, IsOk());

  EXPECT_FALSE(renames(dir.Path("home/rpa/r1"), dir.Path("home/rpa/moved")));
  EXPECT_FALSE(renames(dir.Path("home/rpa"), dir.Path("home/moved")));
  auto got = run->ReadFile("Result.txt", 1024,
                           std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "mine");

  run = Folder();
  EXPECT_THAT(rpa->RemoveTree("r1"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("home/rpa/r1")));
}

// A tree of any depth is removed, its paths far longer than MAX_PATH (an earlier cap of 256
// levels left a deeper run folder for every sweep to walk again).
TEST(FolderWin, RemovesATreeOfAnyDepth) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("top/run"));
  std::wstring path = L"\\\\?\\" + win::Utf8ToWide(dir.Path("top/run"));
  for (int i = 0; i < 300; ++i) {
    path += L"\\deeper-level";
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr)) << i << " " << ::GetLastError();
  }
  const HANDLE file = ::CreateFileW((path + L"\\bottom.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ::CloseHandle(file);
  auto top = Folder::Open(dir.Path("top"));
  ASSERT_THAT(top, IsOk());
  EXPECT_THAT(top->RemoveTree("run"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("top/run")));
}

} // namespace
} // namespace qrp::files
