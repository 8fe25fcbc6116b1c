// Who may open the lock file on Windows: only the system and the administrators, by the file's
// own protected access list, on a new file and on one that an older version left with the rules
// of its folder (reading is enough for LockFileEx, so a user who can read it can stall every
// request).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "conda/lock/env_lock.h"
#include "conda/lock/env_lock_file.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;
using ::testing::UnorderedElementsAre;

// One entry of an access list as "<who> <allow|other> <mask> <flags>", who being "SY", "BA" or
// "other".
std::vector<std::string> entries(const ACL* dacl) {
  std::vector<std::string> out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &ace)) {
      ADD_FAILURE() << "GetAce " << i;
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.push_back("other type " + std::to_string(header->AceType));
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    std::string who = "other";
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) {
      who = "SY";
    } else if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      who = "BA";
    }
    out.push_back(who + " allow " + std::to_string(allowed->Mask) + " " +
                  std::to_string(header->AceFlags));
  }
  return out;
}

const std::string kFullAccess = std::to_string(FILE_ALL_ACCESS);

TEST(EnvLockWin, TheLockFileDescriptorGrantsTheSystemAndTheAdministratorsOnly) {
  const std::wstring sddl(envlock::kLockFileSddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
  const win::ScopedLocalMemory owned(sd);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder's rules would be added";

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a missing list lets everybody in";
  // Flags 0: the file passes nothing on and takes nothing from its folder.
  EXPECT_THAT(entries(dacl), UnorderedElementsAre("SY allow " + kFullAccess + " 0",
                                                  "BA allow " + kFullAccess + " 0"));
}

// Makes a file whose access list lets every user read it, as one made with the rules of a
// folder below Program Files has.
void makeReadableByUsers(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x1200a9;;;WD)", SDDL_REVISION_1, &sd,
      nullptr));
  const win::ScopedLocalMemory owned(sd);
  SECURITY_ATTRIBUTES sa{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = sd, .bInheritHandle = FALSE};
  const win::ScopedHandle file(::CreateFileW(win::Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, &sa,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.IsValid());
}

TEST(EnvLockWin, ANewAndAnExistingLockFileGetOnlyTheLockFileEntries) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing, readable by every user" : "new");
    qrp::testing::TempDir dir;
    const std::string path = dir.Path("mm.lock");
    if (existing) {
      makeReadableByUsers(path);
    }
    Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(path, LockMode::Exclusive);
    ASSERT_THAT(lock, IsOk());
    ASSERT_TRUE(lock->has_value());

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(win::Utf8ToWide(path).c_str(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                      &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    const win::ScopedLocalMemory owned(sd);
    ASSERT_NE(dacl, nullptr);
    EXPECT_THAT(entries(dacl), UnorderedElementsAre("SY allow " + kFullAccess + " 0",
                                                    "BA allow " + kFullAccess + " 0"));
  }
}

std::string fileIndex(const std::string& path) {
  const win::ScopedHandle h(::CreateFileW(win::Utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.IsValid()) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(::GetFileInformationByHandle(h.Get(), &info));
  return std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow);
}

// A lock file an older version left (without the plugin's mark, with the rules of its folder) is
// replaced, not changed in place; the plugin's own file is used as it is from then on.
TEST(EnvLockWin, ALockFileLeftByAnOlderVersionIsReplaced) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Path("mm.lock");
  makeReadableByUsers(path);
  const std::string old = fileIndex(path);
  {
    Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(path, LockMode::Exclusive);
    ASSERT_THAT(lock, IsOk());
    EXPECT_TRUE(lock->has_value());
  }
  const std::string replaced = fileIndex(path);
  EXPECT_NE(replaced, old) << "changed in place, not replaced";
  Result<std::optional<EnvLock>> again = EnvLock::TryAcquire(path, LockMode::Shared);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->has_value());
  EXPECT_EQ(fileIndex(path), replaced);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"mm.lock"}) << "a replacement was left behind";
}

// A handle opened while every user could open the old file, holding its lock: the plugin either
// replaces the file (Windows 10 and later on NTFS replace a file that is open with delete
// sharing) or fails at once saying why; it never waits on that handle's lock.
TEST(EnvLockWin, AnEarlyHandleOfAnOldLockFileNeverStallsTheLock) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Path("mm.lock");
  makeReadableByUsers(path);
  const win::ScopedHandle early(::CreateFileW(
      win::Utf8ToWide(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(early.IsValid());
  OVERLAPPED at{};
  ASSERT_TRUE(
      ::LockFileEx(early.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  const std::string old = fileIndex(path);
  Result<std::optional<EnvLock>> lock = EnvLock::TryAcquire(path, LockMode::Exclusive);
  if (lock) {
    EXPECT_TRUE(lock->has_value()) << "the early handle still holds the lock";
    EXPECT_NE(fileIndex(path), old);
  } else {
    EXPECT_THAT(lock.error()->Text(), ::testing::HasSubstr("cannot be replaced until that process "
                                                           "ends"));
    EXPECT_EQ(fileIndex(path), old);
  }
}

// A holder that took the lock of a file replaced meanwhile opens the path again.
TEST(EnvLockWin, TheLockedFileIsTheOneAtThePath) {
  qrp::testing::TempDir dir;
  const std::string path = dir.Path("mm.lock");
  Result<envlock::FilePtr> file = envlock::OpenLockFile(path);
  ASSERT_THAT(file, IsOk());
  Result<bool> current = envlock::StillAtPath(**file);
  ASSERT_THAT(current, IsOk());
  EXPECT_TRUE(*current);
  ASSERT_TRUE(::MoveFileExW(win::Utf8ToWide(path).c_str(),
                            win::Utf8ToWide(dir.Path("moved.lock")).c_str(), 0));
  current = envlock::StillAtPath(**file);
  ASSERT_THAT(current, IsOk());
  EXPECT_FALSE(*current);
}

} // namespace
} // namespace qrp::conda
