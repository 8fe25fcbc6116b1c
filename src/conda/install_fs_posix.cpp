// POSIX file-system steps of the installation: descriptors with explicit permission bits, and
// tree removal that never follows symbolic links.
#include "conda/install_fs.h"

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qrp::conda::installfs {

class OutputFile::Handle {
public:
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int fd_;
};

Result<OutputFile> OutputFile::Create(const std::string& path, Kind kind) {
  const mode_t mode = kind == Kind::Executable ? 0755 : 0666;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return Fail(ErrnoError("open", path));
  }
  return OutputFile(std::make_unique<Handle>(fd), path);
}

OutputFile::OutputFile(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

ErrorPtr OutputFile::Write(std::string_view bytes) {
  if (!handle_ || handle_->fd_ < 0) {
    return SystemError("write", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_->fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError("write", path_);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

ErrorPtr OutputFile::Sync() {
  if (!handle_ || handle_->fd_ < 0) {
    return SystemError("fsync", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  if (posix::RetryOnEintr([&] { return ::fsync(handle_->fd_); }) != 0) {
    return ErrnoError("fsync", path_);
  }
  return nullptr;
}

ErrorPtr ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoError("rename", from);
  }
  const std::filesystem::path folder = FsPath(to).parent_path();
  const std::string shown = folder.empty() ? "." : folder.string();
  posix::UniqueFd dir(posix::RetryOnEintr(
      [&] { return ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.IsValid() || posix::RetryOnEintr([&] { return ::fsync(dir.Get()); }) != 0) {
    return ErrnoError("fsync", shown);
  }
  return nullptr;
}

ErrorPtr OutputFile::Close() {
  if (!handle_ || handle_->fd_ < 0) {
    return nullptr;
  }
  const int fd = std::exchange(handle_->fd_, -1);
  if (::close(fd) != 0) {
    return ErrnoError("close", path_);
  }
  return nullptr;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(ErrnoError("open", path));
  }
  OutputFile::Handle closer(fd);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(ErrnoError("read", path));
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

int OpenArchiveFile(archive* reader, const std::string& path) {
  return archive_read_open_filename(reader, path.c_str(), std::size_t{64} * 1024);
}

ErrorPtr RemoveTree(const std::string& path) {
  // remove_all looks at every entry with lstat: a link is unlinked, never descended into.
  std::error_code ec;
  std::filesystem::remove_all(FsPath(path), ec);
  if (ec) {
    return SystemError("unlinkat", path, ec);
  }
  return nullptr;
}

} // namespace qrp::conda::installfs
