// Temporary folders on Windows: the short (8.3) form of a path with a blank, and a user's folder
// given its own access list.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "conda/command/temp_folder.h"

namespace qrp::conda {

namespace detail {

const char kPathSeparator = '\\';

Result<std::string> ShortPath(const std::string& path) {
  const std::wstring wide = win::Utf8ToWide(path);
  const DWORD size = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    return Fail(win::LastError("GetShortPathName", path));
  }
  std::wstring shortPath(size, L'\0');
  const DWORD written = ::GetShortPathNameW(wide.c_str(), shortPath.data(), size);
  if (written == 0 || written >= size) {
    return Fail(win::LastError("GetShortPathName", path));
  }
  shortPath.resize(written);
  return win::WideToUtf8(shortPath);
}

} // namespace detail

namespace {

// The SID text of the token's user, or empty text when it is this process's own account.
Result<std::wstring> userSidText(HANDLE token, const std::string& shown) {
  const auto sidOf = [&](HANDLE t, std::vector<BYTE>& buffer) -> PSID {
    DWORD size = 0;
    (void)::GetTokenInformation(t, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !::GetTokenInformation(t, TokenUser, buffer.data(), size, &size)) {
      return nullptr;
    }
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  };
  std::vector<BYTE> userBuffer;
  const PSID user = sidOf(token, userBuffer);
  if (user == nullptr) {
    return Fail(win::LastError("GetTokenInformation", shown));
  }
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    const win::ScopedHandle own(raw);
    std::vector<BYTE> ownBuffer;
    const PSID self = sidOf(own.Get(), ownBuffer);
    if (self != nullptr && ::EqualSid(self, user)) {
      return std::wstring();
    }
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user, &text)) {
    return Fail(win::LastError("ConvertSidToStringSid", shown));
  }
  const win::ScopedLocalMemory owned(text);
  return std::wstring(text);
}

} // namespace

ErrorPtr GiveTempFolderTo(const files::Folder& folder, const process::UserIdentity& user) {
  if (!user.token.IsValid()) {
    return nullptr;
  }
  const std::string& shown = folder.Path();
  Result<std::wstring> sid = userSidText(static_cast<HANDLE>(user.token.Get()), shown);
  if (!sid) {
    return sid.error();
  }
  if (sid->empty()) {
    return nullptr;
  }
  // The folder lies in the run's folder, which only the plugin's account can change: its path
  // still names the folder made for the run.
  const win::ScopedHandle h(::CreateFileW(
      win::Utf8ToWide(shown).c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.IsValid()) {
    return win::LastError("open", shown);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return win::LastError("stat", shown);
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return win::LastError("open", shown, ERROR_CANT_ACCESS_FILE);
  }
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return win::LastError("ConvertStringSecurityDescriptorToSecurityDescriptor", shown);
  }
  const win::ScopedLocalMemory owned(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return win::LastError("GetSecurityDescriptorDacl", shown, ERROR_INVALID_SECURITY_DESCR);
  }
  const DWORD rc = ::SetSecurityInfo(
      h.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS ? nullptr : win::LastError("SetSecurityInfo", shown, rc);
}

} // namespace qrp::conda
