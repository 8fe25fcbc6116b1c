// Windows file-system steps of the installation: wide-character Win32 calls, and tree removal
// that removes junctions and symbolic links themselves without entering them.
#include "conda/fs/install_fs.h"

#include <windows.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs_path.h"
#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "files/folder.h"

namespace qrp::conda::installfs {

namespace {

using win::ScopedFindHandle;
using win::ScopedHandle;

std::wstring widePath(const std::string& path) {
  return win::Utf8ToWide(path);
}

// A read-only entry cannot be deleted until the attribute is cleared.
bool clearReadOnly(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  return ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// Removes one entry that is not descended into: a file, or a junction / directory link.
ErrorPtr removeEntry(const std::wstring& path, DWORD attributes, const std::string& shown) {
  const bool isDir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  auto attempt = [&] {
    return isDir ? ::RemoveDirectoryW(path.c_str()) != 0 : ::DeleteFileW(path.c_str()) != 0;
  };
  if (attempt()) {
    return nullptr;
  }
  if (::GetLastError() == ERROR_ACCESS_DENIED && clearReadOnly(path, attributes) && attempt()) {
    return nullptr;
  }
  return win::LastError(isDir ? "rmdir" : "remove", shown);
}

ErrorPtr removeBelow(const std::wstring& dir, const std::string& shown) {
  WIN32_FIND_DATAW data;
  ScopedFindHandle find(::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, 0));
  if (!find.IsValid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      return nullptr;
    }
    return win::LastError("readdir", shown, code);
  }
  // Collect first: deleting while enumerating is not defined for every file system.
  std::vector<std::pair<std::wstring, DWORD>> entries;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    entries.emplace_back(dir + L"\\" + name, data.dwFileAttributes);
  } while (::FindNextFileW(find.Get(), &data) != 0);
  if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) {
    return win::LastError("readdir", shown, code);
  }
  find.Reset();

  for (const auto& [entry, attributes] : entries) {
    const bool descend = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (descend) {
      if (ErrorPtr err = removeBelow(entry, shown)) {
        return err;
      }
    }
    if (ErrorPtr err = removeEntry(entry, attributes, shown)) {
      return err;
    }
  }
  return nullptr;
}

} // namespace

class OutputFile::Handle {
public:
  explicit Handle(ScopedHandle h) : h_(std::move(h)) {}
  ScopedHandle h_;
};

Result<OutputFile> OutputFile::Create(const std::string& path, Kind /*kind*/) {
  ScopedHandle h(::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.IsValid()) {
    return Fail(win::LastError("open", path));
  }
  return OutputFile(std::make_unique<Handle>(std::move(h)), path);
}

OutputFile::OutputFile(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

ErrorPtr OutputFile::Write(std::string_view bytes) {
  if (!handle_ || !handle_->h_.IsValid()) {
    return SystemError("write", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (::WriteFile(handle_->h_.Get(), bytes.data(), chunk, &written, nullptr) == 0) {
      return win::LastError("write", path_);
    }
    bytes.remove_prefix(written);
  }
  return nullptr;
}

ErrorPtr OutputFile::Sync() {
  if (!handle_ || !handle_->h_.IsValid()) {
    return SystemError("flush", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  if (::FlushFileBuffers(handle_->h_.Get()) == 0) {
    return win::LastError("flush", path_);
  }
  return nullptr;
}

ErrorPtr ReplaceFile(const std::string& from, const std::string& to) {
  if (::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return win::LastError("rename", from);
  }
  return nullptr;
}

ErrorPtr OutputFile::Close() {
  if (!handle_ || !handle_->h_.IsValid()) {
    return nullptr;
  }
  // Closed here rather than by the owner so that a failure to close is reported.
  if (::CloseHandle(handle_->h_.Release()) == 0) {
    return win::LastError("close", path_);
  }
  return nullptr;
}

ErrorPtr RemoveTree(const std::string& path) {
  const std::wstring root = widePath(path);
  const DWORD attributes = ::GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return nullptr;
    }
    return win::LastError("stat", path, code);
  }
  const bool descend = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (descend) {
    if (ErrorPtr err = removeBelow(root, path)) {
      return err;
    }
  }
  return removeEntry(root, attributes, path);
}

ErrorPtr CreateFolders(const std::string& path) {
  // Every level made with the plugin's protected folder descriptor, never with the rules the
  // folder above passes on (below C:\ Authenticated Users may change what is made there).
  auto folder = files::Folder::OpenAdminOnly(path, true);
  return folder ? nullptr : folder.error();
}

Result<std::string> WhyEnvUntrusted(const std::string& envFolder) {
  // A missing conda-meta is judged by the environment folder, and so on up.
  return files::OthersWhoCanWrite(envFolder + "\\conda-meta");
}

} // namespace qrp::conda::installfs
