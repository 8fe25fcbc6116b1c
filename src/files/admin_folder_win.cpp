// Folders only the administrators may change, on Windows: Folder::OpenAdminOnly,
// OthersWhoCanWrite and MakeTraversable.
//
// Every level of the full path is judged from the drive's root down (the root included: below
// C:\ Authenticated Users may make folders), each by the owner and the access list of the level
// opened as itself (a junction or link by its own rules). When a level is a reparse point, the
// real path of the nearest existing level (GetFinalPathNameByHandleW) is judged as well, level by
// level: a junction to a folder users may write would otherwise pass. A missing level is made
// with the plugin's protected folder descriptor (winsec::kAdminFolderSddl), never with what the
// folder above passes on, and judged once made.
#include <windows.h>

#include <string>
#include <vector>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "files/folder.h"
#include "files/win/folder_impl.h"
#include "files/win/folder_security.h"

namespace qrp::files {

namespace {

using win::ScopedHandle;

bool missingCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::wstring withoutLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    return L"\\\\" + p.substr(8);
  }
  if (p.rfind(L"\\\\?\\", 0) == 0) {
    return p.substr(4);
  }
  return p;
}

Result<std::wstring> fullPathOf(const std::string& path) {
  const std::wstring given = win::Utf8ToWide(path.empty() ? "." : path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      return Fail(win::LastError("GetFullPathName", path));
    }
    if (n < full.size()) {
      full.resize(n);
      return withoutLongPrefix(full);
    }
    full.resize(n);
  }
}

// The levels of a full path from its root: "C:\", "C:\a", "C:\a\b"; a UNC path starts at
// "\\server\share\".
std::vector<std::wstring> levelsOf(const std::wstring& full) {
  std::size_t rootLength = 0;
  if (full.size() >= 2 && full[1] == L':') {
    rootLength = full.size() >= 3 && (full[2] == L'\\' || full[2] == L'/') ? 3 : 2;
  } else if (full.rfind(L"\\\\", 0) == 0) {
    const std::size_t server = full.find(L'\\', 2);
    const std::size_t share = server == std::wstring::npos ? server : full.find(L'\\', server + 1);
    rootLength = share == std::wstring::npos ? full.size() : share + 1;
  }
  std::wstring current = full.substr(0, rootLength);
  if (current.empty() || current.back() != L'\\') {
    current += L'\\';
  }
  std::vector<std::wstring> levels = {current};
  std::size_t at = rootLength;
  while (at < full.size()) {
    const std::size_t sep = full.find_first_of(L"\\/", at);
    const std::size_t end = sep == std::wstring::npos ? full.size() : sep;
    if (end > at) {
      if (current.back() != L'\\') {
        current += L'\\';
      }
      current += full.substr(at, end - at);
      levels.push_back(current);
    }
    if (sep == std::wstring::npos) {
      break;
    }
    at = sep + 1;
  }
  return levels;
}

// The level opened as itself (a junction or link too), to read its rules.
Result<ScopedHandle> openLevel(const std::wstring& wide, const std::string& shown, bool* isLink) {
  ScopedHandle h(::CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", shown));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(win::LastError("stat", shown));
  }
  *isLink = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!*isLink && (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(win::LastError("open", shown, ERROR_DIRECTORY));
  }
  return h;
}

// Who besides the administrators may change the level; an account that may only make new
// entries counts only where `strict` (the folder itself, or the level a missing one is made in).
Result<std::string> judgeLevel(const std::wstring& wide, bool strict, bool* isLink) {
  const std::string shown = win::WideToUtf8(wide);
  auto h = openLevel(wide, shown, isLink);
  if (!h) {
    return Fail(h.error());
  }
  bool createOnly = false;
  auto who = winsec::WhoElseMayChange(h->Get(), shown, &createOnly);
  if (!who) {
    return Fail(who.error());
  }
  if (!who->empty() && (strict || !createOnly)) {
    return shown + ": " + *who;
  }
  return std::string();
}

// The path the system reaches the folder by, links and junctions resolved.
Result<std::wstring> realPathOf(const std::wstring& wide) {
  const std::string shown = win::WideToUtf8(wide);
  const ScopedHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", shown));
  }
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.Get(), real.data(),
                                                static_cast<DWORD>(real.size()), VOLUME_NAME_DOS);
    if (n == 0) {
      return Fail(win::LastError("GetFinalPathNameByHandle", shown));
    }
    if (n < real.size()) {
      real.resize(n);
      return withoutLongPrefix(real);
    }
    real.resize(n + 1);
  }
}

struct Walked {
  std::string who; // empty: only the administrators can change the folder
  bool exists = false;
};

Result<Walked> walk(const std::string& path, bool makeMissing) {
  auto full = fullPathOf(path);
  if (!full) {
    return Fail(full.error());
  }
  const std::vector<std::wstring> levels = levelsOf(*full);
  std::size_t existing = 0;
  for (; existing < levels.size(); ++existing) {
    if (::GetFileAttributesW(levels[existing].c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = ::GetLastError();
      if (missingCode(code)) {
        break;
      }
      return Fail(win::LastError("stat", win::WideToUtf8(levels[existing]), code));
    }
  }
  if (existing == 0) {
    return Fail(win::LastError("stat", path, ERROR_PATH_NOT_FOUND));
  }
  const bool complete = existing == levels.size();
  const std::string missingTail = complete ? std::string()
                                           : ", so anybody may make the missing " +
                                                 win::WideToUtf8(levels[existing]) + " first";
  const auto judgeAll = [&](const std::vector<std::wstring>& chain, bool allowLinks,
                            bool* sawLink) -> Result<std::string> {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const bool last = i + 1 == chain.size();
      bool isLink = false;
      auto who = judgeLevel(chain[i], last, &isLink);
      if (!who) {
        return Fail(who.error());
      }
      if (isLink && !allowLinks) {
        // The real path holds none; one there now was put there since.
        return Fail(win::LastError("open", win::WideToUtf8(chain[i]), ERROR_CANT_ACCESS_FILE));
      }
      *sawLink = *sawLink || isLink;
      if (!who->empty()) {
        return *who + (last ? missingTail : std::string());
      }
    }
    return std::string();
  };

  bool sawLink = false;
  const std::vector<std::wstring> given(levels.begin(), levels.begin() + existing);
  auto who = judgeAll(given, true, &sawLink);
  if (!who) {
    return Fail(who.error());
  }
  if (!who->empty()) {
    return Walked{*who, false};
  }
  if (sawLink) {
    auto real = realPathOf(given.back());
    if (!real) {
      return Fail(real.error());
    }
    bool again = false;
    who = judgeAll(levelsOf(*real), false, &again);
    if (!who) {
      return Fail(who.error());
    }
    if (!who->empty()) {
      return Walked{*who, false};
    }
  }
  if (complete) {
    return Walked{"", true};
  }
  if (!makeMissing) {
    return Walked{"", false};
  }
  auto security = winsec::AdminFolderSecurity();
  if (!security) {
    return Fail(security.error());
  }
  for (std::size_t i = existing; i < levels.size(); ++i) {
    const std::string shown = win::WideToUtf8(levels[i]);
    const DWORD code = winsec::MakeFolder(levels[i], **security);
    if (code != ERROR_SUCCESS && code != ERROR_ALREADY_EXISTS) {
      return Fail(win::LastError("mkdir", shown, code));
    }
    bool isLink = false;
    auto made = judgeLevel(levels[i], true, &isLink);
    if (!made) {
      return Fail(made.error());
    }
    if (isLink) {
      return Fail(win::LastError("open", shown, ERROR_CANT_ACCESS_FILE));
    }
    if (!made->empty()) {
      return Walked{*made, false};
    }
  }
  return Walked{"", true};
}

} // namespace

Result<Folder> Folder::OpenAdminOnly(const std::string& path, bool makeMissing) {
  auto walked = walk(path, makeMissing);
  if (!walked) {
    return Fail(walked.error());
  }
  if (!walked->who.empty()) {
    return Fail(WrapError(path + ": " + ErrOthersCanWrite()->Text() + " (" + walked->who + ")",
                          ErrOthersCanWrite()));
  }
  if (!walked->exists) {
    return Fail(win::LastError("open", path, ERROR_PATH_NOT_FOUND));
  }
  const std::wstring wide = win::Utf8ToWide(path);
  // Held without delete sharing: neither it nor a folder above it can be renamed meanwhile.
  ScopedHandle h(::CreateFileW(wide.c_str(),
                               FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", path));
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(h);
  impl->path = path;
  impl->wide = wide;
  return Folder(std::move(impl));
}

Result<std::string> OthersWhoCanWrite(const std::string& path) {
  auto walked = walk(path, false);
  if (!walked) {
    return Fail(walked.error());
  }
  return std::move(walked->who);
}

ErrorPtr MakeTraversable(const std::string& path) {
  auto walked = walk(path, false);
  if (!walked) {
    return walked.error();
  }
  if (!walked->who.empty()) {
    return WrapError(path + ": " + ErrOthersCanWrite()->Text() + " (" + walked->who + ")",
                     ErrOthersCanWrite());
  }
  return nullptr;
}

} // namespace qrp::files
