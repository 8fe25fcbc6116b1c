// Who may open the lock file on Windows: only the system and the administrators, by the file's
// own protected access list, on a new file and on one that an older version left with the rules
// of its folder (reading is enough for LockFileEx, so a user who can read it can stall every
// request).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

} // namespace
} // namespace qrp::conda
