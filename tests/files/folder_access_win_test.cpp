// Who may read the folders a run makes on Windows: a new folder is the system's and the
// administrators' alone, whatever the folder above it lets others do; handed to a profile's
// owner or shared for a user run, it takes the rules of the folder above it.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "files/folder.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::IsOk;

// Whether the access list of a folder or file lets one of the groups every user is in list or
// read it.
bool everyUserMayRead(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(win::Utf8ToWide(path).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the access list of " << path;
    return false;
  }
  const win::ScopedLocalMemory owned(sd);
  if (dacl == nullptr) {
    return true;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) ||
        static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const auto group : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
      if (::IsWellKnownSid(sid, group) && (allowed->Mask & FILE_READ_DATA) != 0) {
        return true;
      }
    }
  }
  return false;
}

// Makes a folder whose access list lets every user read.
void makeReadableByUsers(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;0x1200a9;;;BU)"
      L"(A;OICI;0x1200a9;;;WD)",
      SDDL_REVISION_1, &sd, nullptr));
  const win::ScopedLocalMemory owned(sd);
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = sd, .bInheritHandle = FALSE};
  ASSERT_TRUE(::CreateDirectoryW(win::Utf8ToWide(path).c_str(), &sa));
  ASSERT_TRUE(everyUserMayRead(path));
}

// A work root whose access list lets every user read, as Program Files does.
class FolderAccessWin : public ::testing::Test {
protected:
  void SetUp() override {
    makeReadableByUsers(dir.Path("root"));
    auto opened = Folder::Open(dir.Path("root"));
    ASSERT_THAT(opened, IsOk());
    root = std::move(*opened);
  }

  testing::TempDir dir;
  Folder root;
};

TEST_F(FolderAccessWin, NewFolderIsPrivateUntilHandedOnAndThenTakesItsParentsRules) {
  bool made = false;
  auto run = root.Child("r1", &made);
  ASSERT_THAT(run, IsOk());
  ASSERT_TRUE(made);
  EXPECT_FALSE(everyUserMayRead(dir.Path("root/r1")));
  auto output = run->Child("Output", &made);
  ASSERT_THAT(output, IsOk());
  EXPECT_FALSE(everyUserMayRead(dir.Path("root/r1/Output")));
  ASSERT_EQ(run->ShareWithOwnerOf(root, {}), nullptr);
  EXPECT_TRUE(everyUserMayRead(dir.Path("root/r1")));

  auto rpa = root.Child("rpa", &made);
  ASSERT_THAT(rpa, IsOk());
  EXPECT_FALSE(everyUserMayRead(dir.Path("root/rpa")));
  ASSERT_EQ(rpa->GiveToOwnerOf(root), nullptr);
  EXPECT_TRUE(everyUserMayRead(dir.Path("root/rpa")));
}

// A user run's script is written before its folder is shared: the shared rules must reach it.
TEST_F(FolderAccessWin, SharingReachesWhatTheFolderAlreadyHolds) {
  bool made = false;
  auto run = root.Child("r1", &made);
  ASSERT_THAT(run, IsOk());
  ASSERT_EQ(run->WriteNewFile("app.py", "print()"), nullptr);
  EXPECT_FALSE(everyUserMayRead(dir.Path("root/r1/app.py")));
  ASSERT_EQ(run->ShareWithOwnerOf(root, {"app.py"}), nullptr);
  EXPECT_TRUE(everyUserMayRead(dir.Path("root/r1/app.py")));
}

} // namespace
} // namespace qrp::files
