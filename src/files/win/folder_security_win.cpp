// FolderSecurity and the judgement of a folder's owner and access list; see folder_security.h.
#include "files/win/folder_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/win/last_error.h"
#include "base/win/unicode.h"

namespace qrp::files::winsec {

using ::qrp::win::ScopedHandle;
using ::qrp::win::ScopedLocalMemory;

FolderSecurity::FolderSecurity(ScopedLocalMemory descriptor) : descriptor_(std::move(descriptor)) {
  attributes_ = SECURITY_ATTRIBUTES{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = descriptor_.Get(),
                                    .bInheritHandle = FALSE};
}

FolderSecurity::FolderSecurity(FolderSecurity&& other) noexcept
    : descriptor_(std::move(other.descriptor_)) {
  attributes_ = SECURITY_ATTRIBUTES{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = descriptor_.Get(),
                                    .bInheritHandle = FALSE};
}

FolderSecurity& FolderSecurity::operator=(FolderSecurity&& other) noexcept {
  descriptor_ = std::move(other.descriptor_);
  attributes_.lpSecurityDescriptor = descriptor_.Get();
  return *this;
}

FolderSecurity::~FolderSecurity() = default;

Result<FolderSecurity> FolderSecurity::FromSddl(std::wstring_view sddl) {
  const std::wstring text(sddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return Fail(::qrp::win::LastError("ConvertStringSecurityDescriptorToSecurityDescriptor",
                                      ::qrp::win::WideToUtf8(text)));
  }
  return FolderSecurity(ScopedLocalMemory(sd));
}

Result<std::string> FolderSecurity::DaclSddl() const {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor_.Get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return Fail(::qrp::win::LastError("ConvertSecurityDescriptorToStringSecurityDescriptor",
                                      "folder descriptor"));
  }
  const ScopedLocalMemory owned(text);
  return ::qrp::win::WideToUtf8(text);
}

namespace {

Result<FolderSecurity*> builtOnce(std::wstring_view sddl, std::once_flag& once,
                                  std::optional<Result<FolderSecurity>>& slot) {
  std::call_once(once, [&] { slot.emplace(FolderSecurity::FromSddl(sddl)); });
  if (!*slot) {
    return Fail((*slot).error());
  }
  return &**slot;
}

// Accounts that count as administrators of the machine.
bool isAdministrative(PSID sid, bool creatorOwnerCounts) {
  static const WELL_KNOWN_SID_TYPE admins[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                               WinCreatorOwnerSid};
  for (const auto type : admins) {
    if (type == WinCreatorOwnerSid && !creatorOwnerCounts) {
      continue;
    }
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer)) {
      return true;
    }
  }
  // NT SERVICE\TrustedInstaller
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return false;
  }
  const ScopedLocalMemory owned(text);
  return std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

// The account this process runs as (the system account in the product), which trusts itself as
// the POSIX side trusts its own user.
bool isOwnAccount(PSID sid) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return false;
  }
  const ScopedHandle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) {
    return false;
  }
  return ::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != FALSE;
}

// DOMAIN\name of an account, or its SID text when it cannot be looked up.
std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    const std::wstring full =
        domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return ::qrp::win::WideToUtf8(full);
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return "an unknown account";
  }
  const ScopedLocalMemory owned(text);
  return ::qrp::win::WideToUtf8(text);
}

} // namespace

Result<FolderSecurity*> AdminFolderSecurity() {
  static std::once_flag once;
  static std::optional<Result<FolderSecurity>> slot;
  return builtOnce(kAdminFolderSddl, once, slot);
}

Result<FolderSecurity*> PrivateFolderSecurity() {
  static std::once_flag once;
  static std::optional<Result<FolderSecurity>> slot;
  return builtOnce(kPrivateFolderSddl, once, slot);
}

DWORD MakeFolder(const std::wstring& wide, FolderSecurity& security) {
  return ::CreateDirectoryW(wide.c_str(), security.Attributes()) ? ERROR_SUCCESS : ::GetLastError();
}

Result<std::string> WhoElseMayChange(HANDLE handle, const std::string& shown, bool* createOnly) {
  if (createOnly != nullptr) {
    *createOnly = false;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    return Fail(::qrp::win::LastError("GetSecurityInfo", shown, rc));
  }
  const ScopedLocalMemory owned(sd);
  // The owner may always change the access list.
  if (owner != nullptr && !isAdministrative(owner, false) && !isOwnAccount(owner)) {
    return "owned by " + accountName(owner);
  }
  if (dacl == nullptr) {
    return std::string("writable by everybody (the folder has no access list)");
  }
  // Deleting, renaming or replacing what is there, or changing the rules.
  constexpr DWORD replace = DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD | GENERIC_ALL;
  // Making new entries only.
  constexpr DWORD create = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE;
  std::string firstCreator;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      continue;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (isAdministrative(sid, true) || isOwnAccount(sid)) {
      continue;
    }
    if ((allowed->Mask & replace) != 0 ||
        (createOnly == nullptr && (allowed->Mask & create) != 0)) {
      return "writable by " + accountName(sid);
    }
    if ((allowed->Mask & create) != 0 && firstCreator.empty()) {
      firstCreator = accountName(sid);
    }
  }
  if (!firstCreator.empty()) {
    *createOnly = true;
    return "writable by " + firstCreator + " (who may make new entries in it)";
  }
  return std::string();
}

} // namespace qrp::files::winsec
