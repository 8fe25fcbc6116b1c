// Folder on POSIX: one directory descriptor per folder, openat/mkdirat/unlinkat below it with
// O_NOFOLLOW on every element.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "files/folder.h"
#include "files/folder_rules.h"

namespace qrp::files {

struct Folder::Impl {
  posix::UniqueFd fd;
  std::string path;
};

struct FileLock::Impl {
  posix::UniqueFd fd;
};

namespace {

using posix::RetryOnEintr;
using posix::UniqueFd;

// Each level of a removal holds one descriptor; the cap keeps a hostile tree from exhausting
// them.
constexpr int kMaxDepth = 256;
constexpr std::size_t kReadChunk = std::size_t{256} * 1024;

std::string below(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

Result<std::vector<std::string>> listNames(int fd, const std::string& shown) {
  std::vector<std::string> names;
  UniqueFd listFd(::dup(fd));
  if (!listFd.IsValid()) {
    return Fail(ErrnoError("dup", shown));
  }
  DIR* dir = ::fdopendir(listFd.Get());
  if (dir == nullptr) {
    return Fail(ErrnoError("fdopendir", shown));
  }
  (void)listFd.Release(); // the stream owns it now
  // A duplicate shares its position with the original: start from the beginning.
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      names.push_back(n);
    }
  }
  ::closedir(dir);
  return names;
}

ErrorPtr removeAt(int parentFd, const std::string& name, const std::string& shown, int depth,
                  std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() > deadline) {
    return WrapError("remove " + shown + ": " + ErrRemoveDeadline()->Text(), ErrRemoveDeadline());
  }
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) {
    return nullptr;
  }
  if (errno != EISDIR && errno != EPERM) {
    return ErrnoError("unlinkat", shown);
  }
  if (depth >= kMaxDepth) {
    return NewError("remove " + shown + ": folder tree too deep");
  }
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.IsValid()) {
    if (errno == ENOENT) {
      return nullptr;
    }
    if (errno == ELOOP || errno == ENOTDIR) {
      // Replaced by a link or a file since the first attempt: remove that entry itself.
      if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) {
        return nullptr;
      }
    }
    return ErrnoError("openat", shown);
  }

  // Read the names first: removing entries while reading may make readdir skip some.
  auto names = listNames(fd.Get(), shown);
  if (!names) {
    return names.error();
  }

  ErrorPtr first;
  for (const auto& n : *names) {
    auto err = removeAt(fd.Get(), n, std::string(shown).append("/").append(n), depth + 1, deadline);
    if (err && IsError(err, ErrRemoveDeadline())) {
      return err;
    }
    if (err && !first) {
      first = err;
    }
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = ErrnoError("rmdir", shown);
  }
  return first;
}

// An access ACL in the kernel's extended-attribute form (linux/posix_acl_xattr.h, little
// endian): the owner keeps read and write (and search on a folder), the one named user reads
// (and searches), the owning group and everybody else get nothing.
std::vector<char> aclFor(uid_t user, bool folder) {
  const std::uint16_t searchBit = folder ? ACL_EXECUTE : 0;
  const std::uint16_t ownerPerm = ACL_READ | ACL_WRITE | searchBit;
  const std::uint16_t userPerm = ACL_READ | searchBit;
  const std::uint32_t none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
  const struct {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  } entries[] = {{ACL_USER_OBJ, ownerPerm, none},
                 {ACL_USER, userPerm, static_cast<std::uint32_t>(user)},
                 {ACL_GROUP_OBJ, 0, none},
                 {ACL_MASK, userPerm, none},
                 {ACL_OTHER, 0, none}};
  std::vector<char> blob;
  const auto put = [&blob](auto value) {
    for (std::size_t i = 0; i < sizeof value; ++i) {
      blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
  };
  put(static_cast<std::uint32_t>(POSIX_ACL_XATTR_VERSION));
  for (const auto& e : entries) {
    put(e.tag);
    put(e.perm);
    put(e.id);
  }
  return blob;
}

// Lets the owner of `owner` (and no other ordinary user) read the file or folder `fd`, which
// root keeps owning: through an ACL naming that user. The owner's primary group would let in
// every member of a shared group ("users", a directory's "domain users"), so it is used only
// where the file system keeps no ACLs.
ErrorPtr shareWith(int fd, const struct stat& owner, bool folder, const std::string& shown) {
  const std::vector<char> acl = aclFor(owner.st_uid, folder);
  if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) {
    return nullptr;
  }
  if (errno != EOPNOTSUPP) {
    return ErrnoError("setxattr", shown);
  }
  if (::fchown(fd, static_cast<uid_t>(-1), owner.st_gid) != 0 ||
      ::fchmod(fd, folder ? 0750 : 0640) != 0) {
    return ErrnoError("chown", shown);
  }
  return nullptr;
}

} // namespace

Folder::Folder() = default;
Folder::~Folder() = default;
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<Folder> Folder::Duplicate() const {
  UniqueFd fd(::fcntl(impl_->fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("dup", Path()));
  }
  return Folder(std::make_unique<Impl>(Impl{std::move(fd), impl_->path}));
}

std::intptr_t Folder::ReleaseHandle() && {
  return impl_ ? impl_->fd.Release() : -1;
}

bool Folder::IsOpen() const {
  return impl_ && impl_->fd.IsValid();
}

const std::string& Folder::Path() const {
  static const std::string none;
  return impl_ ? impl_->path : none;
}

Result<Folder> Folder::Open(const std::string& path) {
  UniqueFd fd(
      RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", path));
  }
  return Folder(std::make_unique<Impl>(Impl{std::move(fd), path}));
}

Result<Folder> Folder::Child(std::string_view name, bool* created) const {
  const std::string shown = below(Path(), name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::string n(name);
  if (created != nullptr) {
    *created = false;
    if (::mkdirat(impl_->fd.Get(), n.c_str(), 0700) == 0) {
      *created = true;
    } else if (errno != EEXIST) {
      return Fail(ErrnoError("mkdir", shown));
    }
  }
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(impl_->fd.Get(), n.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd.IsValid()) {
    // ELOOP: a link; ENOTDIR: something else than a folder.
    return Fail(ErrnoError("open", shown));
  }
  return Folder(std::make_unique<Impl>(Impl{std::move(fd), shown}));
}

Result<std::string> Folder::ReadFile(std::string_view name, std::uint64_t maxBytes,
                                     Clock::time_point deadline) const {
  const std::string shown = below(Path(), name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::string n(name);
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer (and is refused below).
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(impl_->fd.Get(), n.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", shown));
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(ErrnoError("stat", shown));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Fail(WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Fail(WrapError("read " + shown + ": " + ErrFileTooLarge()->Text(), ErrFileTooLarge()));
  }
  std::string content;
  // Nothing is set aside by the size the file claims: it grows with what is really read.
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    if (Clock::now() > deadline) {
      return Fail(WrapError("read " + shown + ": " + ErrReadDeadline()->Text(), ErrReadDeadline()));
    }
    const ssize_t got =
        RetryOnEintr([&] { return ::read(fd.Get(), buffer.data(), buffer.size()); });
    if (got < 0) {
      return Fail(ErrnoError("read", shown));
    }
    if (got == 0) {
      return content;
    }
    // The file may have grown since fstat.
    if (content.size() + static_cast<std::size_t>(got) > maxBytes) {
      return Fail(WrapError("read " + shown + ": " + ErrFileTooLarge()->Text(), ErrFileTooLarge()));
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

Result<HeldFile> Folder::OpenFile(std::string_view name, std::uint64_t maxBytes,
                                  std::uint64_t* size) const {
  const std::string shown = below(Path(), name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::string n(name);
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(impl_->fd.Get(), n.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", shown));
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(ErrnoError("stat", shown));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Fail(WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Fail(WrapError("read " + shown + ": " + ErrFileTooLarge()->Text(), ErrFileTooLarge()));
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return HeldFile::adopt(fd.Release(), shown);
}

ErrorPtr Folder::WriteNewFile(std::string_view name, std::string_view bytes) const {
  const std::string shown = below(Path(), name);
  if (auto err = CheckElementName(name, shown)) {
    return err;
  }
  const std::string n(name);
  if (::unlinkat(impl_->fd.Get(), n.c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoError("remove", shown);
  }
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(impl_->fd.Get(), n.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!fd.IsValid()) {
    return ErrnoError("open", shown);
  }
  while (!bytes.empty()) {
    const ssize_t n2 = RetryOnEintr([&] { return ::write(fd.Get(), bytes.data(), bytes.size()); });
    if (n2 < 0) {
      return ErrnoError("write", shown);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n2));
  }
  if (::close(fd.Release()) != 0) {
    return ErrnoError("close", shown);
  }
  return nullptr;
}

ErrorPtr Folder::ShareWithOwnerOf(const Folder& owner,
                                  std::initializer_list<std::string_view> files) const {
  struct stat st{};
  if (::fstat(owner.impl_->fd.Get(), &st) != 0) {
    return ErrnoError("stat", owner.Path());
  }
  if (::geteuid() != 0 || st.st_uid == ::geteuid()) {
    return nullptr;
  }
  if (auto err = shareWith(impl_->fd.Get(), st, true, Path())) {
    return err;
  }
  for (const std::string_view name : files) {
    const std::string shown = below(Path(), name);
    if (auto err = CheckElementName(name, shown)) {
      return err;
    }
    const std::string n(name);
    UniqueFd fd(RetryOnEintr([&] {
      return ::openat(impl_->fd.Get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd.IsValid()) {
      return ErrnoError("open", shown);
    }
    struct stat fst{};
    if (::fstat(fd.Get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
      return WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile());
    }
    if (auto err = shareWith(fd.Get(), st, false, shown)) {
      return err;
    }
  }
  return nullptr;
}

ErrorPtr Folder::RemoveTree(std::string_view name, Clock::time_point deadline) const {
  const std::string shown = below(Path(), name);
  if (auto err = CheckElementName(name, shown)) {
    return err;
  }
  return removeAt(impl_->fd.Get(), std::string(name), shown, 0, deadline);
}

Result<std::vector<std::string>> Folder::Names() const {
  return listNames(impl_->fd.Get(), Path());
}

Result<FileLock> Folder::LockFile(std::string_view name, bool create) const {
  const std::string shown = below(Path(), name);
  if (auto err = CheckElementName(name, shown)) {
    return Fail(err);
  }
  const std::string n(name);
  const int flags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueFd fd(RetryOnEintr([&] { return ::openat(impl_->fd.Get(), n.c_str(), flags, 0600); }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", shown));
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(ErrnoError("stat", shown));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  if (RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(WrapError("lock " + shown + ": " + ErrLockHeld()->Text(), ErrLockHeld()));
    }
    return Fail(ErrnoError("flock", shown));
  }
  // The previous holder may have removed the file before letting go of it.
  struct stat now{};
  if (::fstatat(impl_->fd.Get(), n.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    return Fail(WrapError("lock " + shown + ": " + ErrLockHeld()->Text(), ErrLockHeld()));
  }
  return FileLock(std::make_unique<FileLock::Impl>(FileLock::Impl{std::move(fd)}));
}

FileLock::FileLock() = default;
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool FileLock::Held() const {
  return impl_ && impl_->fd.IsValid();
}

ErrorPtr Folder::GiveToOwnerOf(const Folder& other) const {
  struct stat owner{};
  if (::fstat(other.impl_->fd.Get(), &owner) != 0) {
    return ErrnoError("stat", other.Path());
  }
  if (::geteuid() != 0 || owner.st_uid == ::geteuid()) {
    return nullptr; // the bot runs as the plugin's own account, or folders cannot be given away
  }
  if (::fchown(impl_->fd.Get(), owner.st_uid, owner.st_gid) != 0) {
    return ErrnoError("chown", Path());
  }
  return nullptr;
}

ErrorPtr MakeTraversable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return ErrnoError("stat", path);
  }
  constexpr mode_t search = S_IXGRP | S_IXOTH;
  if (st.st_uid != ::geteuid() || (st.st_mode & search) == search) {
    return nullptr;
  }
  if (::chmod(path.c_str(), (st.st_mode & 07777) | search) != 0) {
    return ErrnoError("chmod", path);
  }
  return nullptr;
}

namespace {

std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return "group " + std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
  }
  return "gid " + std::to_string(gid);
}

// Who else can change the entry `st` at `shown`; empty when nobody.
std::string othersOf(const std::string& shown, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return shown + ": owned by " + userName(st.st_uid);
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) != 0) {
    return {};
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return shown + ": writable by others";
  }
  // Root's own group (gid 0) counts among the administrators.
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    return shown + ": writable by " + groupName(st.st_gid);
  }
  return {};
}

// Judges every existing level of the absolute path `abs`, from the folder up, without following
// links; *nearest receives the first level that exists.
Result<std::string> othersOnLevels(std::filesystem::path abs, std::filesystem::path* nearest,
                                   bool* sawLink) {
  for (;;) {
    struct stat st{};
    if (::lstat(abs.c_str(), &st) == 0) {
      if (nearest->empty()) {
        *nearest = abs;
      }
      *sawLink = *sawLink || S_ISLNK(st.st_mode);
      if (std::string who = othersOf(abs.string(), st); !who.empty()) {
        return who;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Fail(ErrnoError("stat", abs.string()));
    }
    if (!abs.has_relative_path()) {
      return std::string();
    }
    abs = abs.parent_path();
  }
}

} // namespace

Result<std::string> OthersWhoCanWrite(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path abs = fs::absolute(path.empty() ? "." : path, ec).lexically_normal();
  if (ec) {
    return Fail(SystemError("absolute", path, ec));
  }
  fs::path nearest;
  bool sawLink = false;
  auto who = othersOnLevels(abs, &nearest, &sawLink);
  if (!who || !who->empty() || !sawLink) {
    return who;
  }
  // A link on the way: what it leads to, and that folder's parents, count as well.
  const fs::path real = fs::canonical(nearest, ec);
  if (ec) {
    return Fail(SystemError("realpath", nearest.string(), ec));
  }
  fs::path ignored;
  bool again = false;
  return othersOnLevels(real, &ignored, &again);
}

} // namespace qrp::files
