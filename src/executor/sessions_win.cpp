// The Windows session user: the session list (WTSEnumerateSessionsW), the session's token
// (WTSQueryUserToken), and its duplicate as a primary token (DuplicateTokenEx). The entry points
// come from wtsapi32.dll and advapi32.dll loaded from the system directory only.
#include "executor/sessions_win.h"

#include <windows.h>

#include <cwctype>
#include <string>

#include "base/format.h"
#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "executor/executor.h"
#include "process/windows_util.h"

namespace qrp::executor {

namespace {

// WTS_SESSION_INFOW as wtsapi32 returns it.
struct NativeSessionInfo {
  DWORD SessionId;
  LPWSTR pWinStationName;
  int State;
};

using EnumerateFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, NativeSessionInfo**, DWORD*);
using FreeFn = void(WINAPI*)(PVOID);
using QueryTokenFn = BOOL(WINAPI*)(ULONG, PHANDLE);
using DuplicateFn = BOOL(WINAPI*)(HANDLE, DWORD, LPSECURITY_ATTRIBUTES,
                                  SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE, PHANDLE);
using ProfileDirFn = BOOL(WINAPI*)(HANDLE, LPWSTR, LPDWORD);

template <class Fn> Result<Fn> entry(const wchar_t* dll, const char* name) {
  auto proc = process::SystemProc(dll, name);
  if (!proc) {
    return Fail(proc.error());
  }
  return reinterpret_cast<Fn>(*proc);
}

ErrorPtr nativeError(const std::string& prefix, DWORD code) {
  return WrapError(prefix + win::ErrorText(code), win::LastError(prefix, {}, code));
}

ErrorPtr prefixed(const std::string& prefix, const ErrorPtr& cause) {
  return WrapError(prefix + cause->Text(), cause);
}

} // namespace

Result<std::vector<WTS_SESSION_INFO>> WTSEnumerateSessions() {
  const std::string prefix = "call native WTSEnumerateSessionsW: ";
  auto enumerate = entry<EnumerateFn>(L"wtsapi32.dll", "WTSEnumerateSessionsW");
  auto freeMemory = entry<FreeFn>(L"wtsapi32.dll", "WTSFreeMemory");
  if (!enumerate || !freeMemory) {
    return Fail(prefixed(prefix, enumerate ? freeMemory.error() : enumerate.error()));
  }
  NativeSessionInfo* list = nullptr;
  DWORD count = 0;
  // WTS_CURRENT_SERVER_HANDLE, reserved 0, version 1.
  if (!(*enumerate)(nullptr, 0, 1, &list, &count)) {
    return Fail(nativeError(prefix, GetLastError()));
  }
  std::vector<WTS_SESSION_INFO> sessions;
  sessions.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    // The station name points into the freed buffer; it is not used, so it is not kept.
    sessions.push_back({list[i].SessionId, nullptr, static_cast<uint32_t>(list[i].State)});
  }
  if (list != nullptr) {
    (*freeMemory)(list);
  }
  return sessions;
}

Result<process::OwnedHandle> DuplicateUserTokenFromSessionID(uint32_t sessionID) {
  auto query = entry<QueryTokenFn>(L"wtsapi32.dll", "WTSQueryUserToken");
  if (!query) {
    return Fail(prefixed("call native WTSQueryUserToken: ", query.error()));
  }
  auto duplicate = entry<DuplicateFn>(L"advapi32.dll", "DuplicateTokenEx");
  if (!duplicate) {
    return Fail(prefixed("call native DuplicateTokenEx: ", duplicate.error()));
  }
  win::ScopedHandle sessionToken;
  if (!(*query)(sessionID, sessionToken.Receive())) {
    return Fail(nativeError("call native WTSQueryUserToken: ", GetLastError()));
  }
  process::OwnedHandle result;
  if (!(*duplicate)(sessionToken.Get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                    TokenPrimary, result.Receive())) {
    return Fail(nativeError("call native DuplicateTokenEx: ", GetLastError()));
  }
  // Closed here rather than by its owner, so that a failure to close is reported.
  if (!CloseHandle(sessionToken.Release())) {
    return Fail(nativeError("close windows handle used for token duplication: ", GetLastError()));
  }
  return result;
}

Result<process::OwnedHandle> GetTokenForActiveUser() {
  auto id = ActiveSessionID(WTSEnumerateSessions());
  if (!id) {
    return Fail(id.error());
  }
  return DuplicateUserTokenFromSessionID(*id);
}

Result<std::string> UserProfileDirectory(const process::UserIdentity& user) {
  auto profileDir = entry<ProfileDirFn>(L"userenv.dll", "GetUserProfileDirectoryW");
  if (!profileDir) {
    return Fail(profileDir.error());
  }
  HANDLE token = user.token.Get();
  if (token == nullptr) {
    return Fail(NewError("GetUserProfileDirectory: the user has no token"));
  }
  std::wstring dir(MAX_PATH, L'\0');
  for (int attempt = 0;; ++attempt) {
    auto size = static_cast<DWORD>(dir.size());
    if ((*profileDir)(token, dir.data(), &size)) {
      dir.resize(wcsnlen(dir.c_str(), dir.size()));
      break;
    }
    const DWORD code = GetLastError();
    // size now counts the characters needed, the terminating NUL included.
    if (code != ERROR_INSUFFICIENT_BUFFER || attempt == 3 || size <= dir.size()) {
      return Fail(win::LastError("GetUserProfileDirectory", {}, code));
    }
    dir.assign(size, L'\0');
  }
  std::string home = win::WideToUtf8(dir);
  // A drive (C:\Users\x) or a share (\\server\share\x); never a relative folder, which would be
  // taken from the plugin's own current folder.
  const bool drive = dir.size() >= 3 && std::iswalpha(dir[0]) && dir[1] == L':' &&
                     (dir[2] == L'\\' || dir[2] == L'/');
  const bool share = dir.size() >= 3 && dir[0] == L'\\' && dir[1] == L'\\';
  if (home.empty()) {
    return Fail(NewError("GetUserProfileDirectory: the user has no profile folder"));
  }
  if (!drive && !share) {
    return Fail(Errorf("GetUserProfileDirectory: not an absolute path: %q", home));
  }
  return home;
}

Result<process::UserIdentity> ActiveUserIdentity() {
  auto token = GetTokenForActiveUser();
  if (!token) {
    return Fail(token.error());
  }
  process::UserIdentity user;
  user.token = std::move(*token);
  return user;
}

} // namespace qrp::executor
