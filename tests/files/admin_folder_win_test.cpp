// Folders only the administrators may change, on Windows: the protected descriptor every folder
// the plugin makes gets (read back from the folder, where Wine keeps it), and who may change an
// existing folder by its owner and access list, with the levels where making new entries is
// enough to be refused.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "files/folder.h"
#include "files/win/folder_security.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::files {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The entries of an access list as "<SY|BA|BU|other> <mask in hex> <flags>", and whether it is
// protected.
struct ReadBack {
  bool protectedList = false;
  std::vector<std::string> entries;
};

ReadBack readBack(PSECURITY_DESCRIPTOR sd, PACL dacl) {
  ReadBack out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  if (dacl == nullptr) {
    out.entries.push_back("no list");
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      ADD_FAILURE() << "GetAce " << i;
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.entries.push_back("type " + std::to_string(header->AceType));
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    std::string who = "other";
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) {
      who = "SY";
    } else if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      who = "BA";
    } else if (::IsWellKnownSid(sid, WinBuiltinUsersSid)) {
      who = "BU";
    }
    char mask[16];
    std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(allowed->Mask));
    out.entries.push_back(who + " " + mask + " " + std::to_string(header->AceFlags));
  }
  return out;
}

const std::string kInherit = std::to_string(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
const std::string kFull = "1f01ff";
const std::string kReadRun = "1200a9";

TEST(AdminFolderSecurity, IsProtectedAndGivesUsersOnlyReadAndRun) {
  auto security = winsec::AdminFolderSecurity();
  ASSERT_THAT(security, IsOk());
  auto sddl = (*security)->DaclSddl();
  ASSERT_THAT(sddl, IsOk());
  EXPECT_THAT(*sddl, StartsWith("D:P")) << *sddl;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl((*security)->Descriptor(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  const ReadBack got = readBack((*security)->Descriptor(), dacl);
  EXPECT_TRUE(got.protectedList) << "the folder above would pass its rules on";
  EXPECT_THAT(got.entries,
              ElementsAre("SY " + kFull + " " + kInherit, "BA " + kFull + " " + kInherit,
                          "BU " + kReadRun + " " + kInherit));
}

ReadBack readFolder(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(win::Utf8ToWide(path).c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                    &sd),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
  const win::ScopedLocalMemory owned(sd);
  return readBack(sd, dacl);
}

// Makes a folder with the given descriptor.
void makeFolder(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  const win::ScopedLocalMemory owned(sd);
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = sd, .bInheritHandle = FALSE};
  ASSERT_TRUE(::CreateDirectoryW(win::Utf8ToWide(path).c_str(), &sa)) << path;
}

// Whether this system keeps the access list a folder is made with. Wine does not: it reads back
// one made from the folder's POSIX mode (the system's entry and the owner's), whatever was given.
bool keepsFolderDescriptors() {
  testing::TempDir dir;
  makeFolder(dir.Path("probe"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  const ReadBack got = readFolder(dir.Path("probe"));
  return got.protectedList && got.entries.size() == 3 && got.entries[2].starts_with("BU ");
}

constexpr const char* kNotKept =
    "this system keeps no access list on a folder (Wine reads back one made from the POSIX mode)";

// As below C:\: every user may change what is made inside.
constexpr wchar_t kUsersModify[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";
// As C:\ itself: every user may make folders in it, and nothing else.
constexpr wchar_t kUsersMakeFolders[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ad;;;BU)";

// Levels made for a configured folder never take what the folder above passes on.
TEST(FolderOpenAdminOnlyWin, MakesMissingLevelsWithTheProtectedDescriptor) {
  testing::TempDir dir;
  // Inside a folder that passes "Users: modify" on, but that no user may change itself.
  makeFolder(dir.Path("passes"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;0x1301bf;;;BU)");
  auto folder = Folder::OpenAdminOnly(dir.Path("passes/a/b"), true);
  ASSERT_THAT(folder, IsOk());
  EXPECT_THAT(folder->WriteNewFile("f", "x"), IsOk());
  EXPECT_NE(::GetFileAttributesW(win::Utf8ToWide(dir.Path("passes/a/b/f")).c_str()),
            INVALID_FILE_ATTRIBUTES);
  if (!keepsFolderDescriptors()) {
    GTEST_SKIP() << kNotKept;
  }
  for (const char* level : {"passes/a", "passes/a/b"}) {
    SCOPED_TRACE(level);
    const ReadBack got = readFolder(dir.Path(level));
    EXPECT_TRUE(got.protectedList);
    EXPECT_THAT(got.entries,
                ElementsAre("SY " + kFull + " " + kInherit, "BA " + kFull + " " + kInherit,
                            "BU " + kReadRun + " " + kInherit));
  }
  EXPECT_THAT(Folder::OpenAdminOnly(dir.Path("passes/a/b"), false), IsOk());
}

TEST(OthersWhoCanWriteWin, NamesTheLevelAndWhoMayChangeIt) {
  if (!keepsFolderDescriptors()) {
    GTEST_SKIP() << kNotKept;
  }
  struct Case {
    const char* name;
    const wchar_t* sddl; // of the folder "a"
    const char* asked;
    const char* wantLevel; // "" for nobody
    const char* wantWho = "";
  } cases[] = {
      {"the administrators' alone", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
       "a/b", ""},
      {"every user may change what is inside", kUsersModify, "a/b", "a", "writable by "},
      // Like a sticky folder: the level below it stays the administrators'.
      {"every user may make folders in a level above", kUsersMakeFolders, "a/b", ""},
      {"every user may make the missing level first", kUsersMakeFolders, "a/missing", "a",
       "writable by "},
      {"the folder itself lets every user make entries", kUsersMakeFolders, "a", "a",
       "writable by "},
      {"no access list at all", L"", "a/b", "a", "writable by "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (*c.sddl == L'\0') {
      ASSERT_TRUE(::CreateDirectoryW(win::Utf8ToWide(dir.Path("a")).c_str(), nullptr));
      ASSERT_EQ(::SetNamedSecurityInfoW(win::Utf8ToWide(dir.Path("a")).data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                        nullptr),
                static_cast<DWORD>(ERROR_SUCCESS));
    } else {
      makeFolder(dir.Path("a"), c.sddl);
    }
    makeFolder(dir.Path("a/b"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    auto who = OthersWhoCanWrite(dir.Path(c.asked));
    ASSERT_THAT(who, IsOk());
    if (*c.wantLevel == '\0') {
      EXPECT_EQ(*who, "");
    } else {
      EXPECT_THAT(*who, StartsWith(dir.Path(c.wantLevel) + ": " + c.wantWho));
    }
  }
}

// A level that is a link is judged by its own rules, and the folders it leads to as well.
TEST(OthersWhoCanWriteWin, JudgesTheFoldersALinkLeadsTo) {
  if (!keepsFolderDescriptors()) {
    GTEST_SKIP() << kNotKept;
  }
  testing::TempDir dir;
  makeFolder(dir.Path("open"), kUsersModify);
  makeFolder(dir.Path("open/inner"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  makeFolder(dir.Path("safe"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  if (!::CreateSymbolicLinkW(win::Utf8ToWide(dir.Path("safe/link")).c_str(),
                             win::Utf8ToWide(dir.Path("open/inner")).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no directory links here (error " << ::GetLastError() << ")";
  }
  auto who = OthersWhoCanWrite(dir.Path("safe/link/x"));
  ASSERT_THAT(who, IsOk());
  EXPECT_THAT(*who, HasSubstr("open: writable by "));
  EXPECT_THAT(Folder::OpenAdminOnly(dir.Path("safe/link/x"), true), ErrorIs(ErrOthersCanWrite()));
  EXPECT_FALSE(::GetFileAttributesW(win::Utf8ToWide(dir.Path("open/inner/x")).c_str()) !=
               INVALID_FILE_ATTRIBUTES);
}

TEST(FolderOpenAdminOnlyWin, MakesNothingWhereEveryUserCouldMakeItFirst) {
  if (!keepsFolderDescriptors()) {
    GTEST_SKIP() << kNotKept;
  }
  testing::TempDir dir;
  makeFolder(dir.Path("root"), kUsersMakeFolders);
  auto folder = Folder::OpenAdminOnly(dir.Path("root/rpa/work"), true);
  EXPECT_THAT(folder, ErrorIs(ErrOthersCanWrite()));
  EXPECT_THAT(folder, HasErrorText(HasSubstr("so anybody may make the missing")));
  EXPECT_EQ(::GetFileAttributesW(win::Utf8ToWide(dir.Path("root/rpa")).c_str()),
            INVALID_FILE_ATTRIBUTES);
}

} // namespace
} // namespace qrp::files
