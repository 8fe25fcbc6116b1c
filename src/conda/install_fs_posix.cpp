// POSIX file-system steps of the installation: descriptors with explicit permission bits, and
// tree removal that never follows symbolic links.
#include "base/fs_path.h"
#include "conda/install_fs.h"

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace qrp::conda::installfs {

class OutputFile::Handle {
public:
  explicit Handle(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

Result<OutputFile> OutputFile::Create(const std::string& path, Kind kind) {
  const mode_t mode = kind == Kind::Executable ? 0755 : 0666;
  posix::UniqueFd fd(posix::RetryOnEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", path));
  }
  return OutputFile(std::make_unique<Handle>(std::move(fd)), path);
}

OutputFile::OutputFile(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

ErrorPtr OutputFile::Write(std::string_view bytes) {
  if (!handle_ || !handle_->fd_.IsValid()) {
    return SystemError("write", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  while (!bytes.empty()) {
    const ssize_t n = posix::RetryOnEintr(
        [&] { return ::write(handle_->fd_.Get(), bytes.data(), bytes.size()); });
    if (n < 0) {
      return ErrnoError("write", path_);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

ErrorPtr OutputFile::Sync() {
  if (!handle_ || !handle_->fd_.IsValid()) {
    return SystemError("fsync", path_, std::make_error_code(std::errc::bad_file_descriptor));
  }
  if (posix::RetryOnEintr([&] { return ::fsync(handle_->fd_.Get()); }) != 0) {
    return ErrnoError("fsync", path_);
  }
  return nullptr;
}

ErrorPtr ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoError("rename", from);
  }
  const std::filesystem::path folder = PathFromUtf8(to).parent_path();
  const std::string shown = folder.empty() ? "." : folder.string();
  posix::UniqueFd dir(posix::RetryOnEintr(
      [&] { return ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.IsValid() || posix::RetryOnEintr([&] { return ::fsync(dir.Get()); }) != 0) {
    return ErrnoError("fsync", shown);
  }
  return nullptr;
}

ErrorPtr OutputFile::Close() {
  if (!handle_ || !handle_->fd_.IsValid()) {
    return nullptr;
  }
  // close is not retried: the descriptor is gone even when it reports EINTR.
  if (::close(handle_->fd_.Release()) != 0) {
    return ErrnoError("close", path_);
  }
  return nullptr;
}

ErrorPtr RemoveTree(const std::string& path) {
  // remove_all looks at every entry with lstat: a link is unlinked, never descended into.
  std::error_code ec;
  std::filesystem::remove_all(PathFromUtf8(path), ec);
  if (ec) {
    return SystemError("unlinkat", path, ec);
  }
  return nullptr;
}

} // namespace qrp::conda::installfs
