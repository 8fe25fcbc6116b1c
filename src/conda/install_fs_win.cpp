// Windows file-system steps of the installation: wide-character Win32 calls, and tree removal
// that removes junctions and symbolic links themselves without entering them.
#include "conda/install_fs.h"

#include <windows.h>

#include <archive.h>

#include <system_error>
#include <vector>

namespace qrp::conda::installfs {

namespace {

std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

std::wstring widePath(const std::string& path) {
  return FsPath(path).wstring();
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::FindClose(h);
    }
  }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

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
  return SystemError(isDir ? "rmdir" : "remove", shown, lastError());
}

ErrorPtr removeBelow(const std::wstring& dir, const std::string& shown) {
  WIN32_FIND_DATAW data;
  UniqueFind find(::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0));
  if (find.get() == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
      return nullptr;
    }
    return SystemError("readdir", shown, lastError());
  }
  // Collect first: deleting while enumerating is not defined for every file system.
  std::vector<std::pair<std::wstring, DWORD>> entries;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    entries.emplace_back(dir + L"\\" + name, data.dwFileAttributes);
  } while (::FindNextFileW(find.get(), &data) != 0);
  if (::GetLastError() != ERROR_NO_MORE_FILES) {
    return SystemError("readdir", shown, lastError());
  }
  find.reset();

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
  explicit Handle(HANDLE h) : h_(h) {}
  UniqueHandle h_;
};

Result<OutputFile> OutputFile::Create(const std::string& path, Kind /*kind*/) {
  HANDLE h = ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(SystemError("open", path, lastError()));
  }
  return OutputFile(std::make_unique<Handle>(h), path);
}

OutputFile::OutputFile(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

ErrorPtr OutputFile::Write(std::string_view bytes) {
  if (!handle_ || !handle_->h_) {
    return SystemError("write", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (::WriteFile(handle_->h_.get(), bytes.data(), chunk, &written, nullptr) == 0) {
      return SystemError("write", path_, lastError());
    }
    bytes.remove_prefix(written);
  }
  return nullptr;
}

ErrorPtr OutputFile::Sync() {
  if (!handle_ || !handle_->h_) {
    return SystemError("flush", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  if (::FlushFileBuffers(handle_->h_.get()) == 0) {
    return SystemError("flush", path_, lastError());
  }
  return nullptr;
}

ErrorPtr ReplaceFile(const std::string& from, const std::string& to) {
  if (::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return SystemError("rename", from, lastError());
  }
  return nullptr;
}

ErrorPtr OutputFile::Close() {
  if (!handle_ || !handle_->h_) {
    return nullptr;
  }
  HANDLE h = handle_->h_.release();
  if (::CloseHandle(h) == 0) {
    return SystemError("close", path_, lastError());
  }
  return nullptr;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueHandle h(::CreateFileW(widePath(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    return Fail(SystemError("open", path, lastError()));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr) == 0) {
      return Fail(SystemError("read", path, lastError()));
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, n);
  }
}

int OpenArchiveFile(archive* reader, const std::string& path) {
  return archive_read_open_filename_w(reader, widePath(path).c_str(), 64 * 1024);
}

ErrorPtr RemoveTree(const std::string& path) {
  const std::wstring root = widePath(path);
  const DWORD attributes = ::GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return nullptr;
    }
    return SystemError("stat", path, lastError());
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

} // namespace qrp::conda::installfs
