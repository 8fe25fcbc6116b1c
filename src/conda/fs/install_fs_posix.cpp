// POSIX file-system steps of the installation: descriptors with explicit permission bits, and
// tree removal that never follows symbolic links.
#include "base/fs_path.h"
#include "conda/fs/install_fs.h"

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "files/folder.h"
#include "files/posix/access_list.h"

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

namespace {

// "0777" and the like.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

} // namespace

ErrorPtr CreateFolders(const std::string& path) {
  // Level by level from "/", each made with mkdirat in the held level above and judged by what
  // was opened: the installation's folders are made only where nobody but the administrators
  // can put anything in their place.
  auto folder = files::Folder::OpenAdminOnly(path, true);
  return folder ? nullptr : folder.error();
}

Result<std::string> WhyEnvUntrusted(const std::string& envFolder) {
  for (const std::string& path : {envFolder, envFolder + "/conda-meta"}) {
    posix::UniqueFd fd(posix::RetryOnEintr([&] {
      return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd.IsValid()) {
      if (errno == ENOENT) {
        return std::string();
      }
      if (errno == ELOOP || errno == ENOTDIR) {
        return Sprintf("%s is not a folder", path);
      }
      return Fail(ErrnoError("open", path));
    }
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0) {
      return Fail(ErrnoError("fstat", path));
    }
    if (st.st_uid != ::geteuid()) {
      return Sprintf("%s is owned by uid %d, not by the plugin's account (uid %d)", path,
                     static_cast<long long>(st.st_uid), static_cast<long long>(::geteuid()));
    }
    auto access = files::acl::Read(fd.Get(), files::acl::Which::Access, path);
    if (!access) {
      return Fail(access.error());
    }
    if (*access) {
      // With an access list the group bits show its mask: the entries tell who writes.
      const std::string writer =
          files::acl::FirstWriter(st, *access, files::acl::Trust::OwnAccountOnly);
      if (!writer.empty()) {
        return Sprintf("%s is %s", path, writer);
      }
      continue;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Sprintf("%s can be written by %s (mode %s)", path,
                     (st.st_mode & S_IWOTH) != 0 ? "others" : "its group", modeText(st.st_mode));
    }
  }
  return std::string();
}

} // namespace qrp::conda::installfs
