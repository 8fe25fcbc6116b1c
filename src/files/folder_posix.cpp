// Folder on POSIX: one directory descriptor per folder, openat/mkdirat/unlinkat below it with
// O_NOFOLLOW on every element.
#include <dirent.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "files/folder.h"
#include "files/folder_rules.h"
#include "files/posix/access_list.h"
#include "files/posix/folder_impl.h"

namespace qrp::files {

struct FileLock::Impl {
  posix::UniqueFd fd;
};

namespace {

using posix::RetryOnEintr;
using posix::UniqueFd;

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

// A removal holds one descriptor per level it has entered; past this many it moves the deeper
// folder up instead of entering it (see removeAt), so a tree of any depth is removed with a
// bounded number of descriptors.
constexpr std::size_t kMaxHeldLevels = 64;

ErrorPtr deadlinePassed(const std::string& shown) {
  return WrapError("remove " + shown + ": " + ErrRemoveDeadline()->Text(), ErrRemoveDeadline());
}

// Moves the folder `name` of `fromFd` into `toFd` under a name that nothing there has, never
// replacing an entry. Fails with the operating-system error.
ErrorPtr moveUp(int fromFd, const std::string& name, int toFd, std::uint64_t& counter,
                const std::string& shown) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string target = "+deep-" + std::to_string(counter++);
    if (::renameat2(fromFd, name.c_str(), toFd, target.c_str(), RENAME_NOREPLACE) == 0) {
      return nullptr;
    }
    if (errno == EEXIST) {
      continue;
    }
    if (errno != EINVAL) { // EINVAL: the file system knows no RENAME_NOREPLACE
      return ErrnoError("rename", shown);
    }
    struct stat st{};
    if (::fstatat(toFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    if (::renameat(fromFd, name.c_str(), toFd, target.c_str()) == 0) {
      return nullptr;
    }
    return ErrnoError("rename", shown);
  }
  return SystemError("rename", shown, std::make_error_code(std::errc::file_exists));
}

// One folder being emptied: its descriptor, its name in the level above, and the names still
// to remove.
struct RemovalLevel {
  UniqueFd fd;
  std::string name;
  std::string shown;
  std::vector<std::string> names;
  std::size_t next = 0;
  bool receivedMoved = false; // folders were moved into it since it was listed
};

// Removes the entry `name` of `parentFd` with everything below it, without following a link and
// without recursion: levels are entered one by one, each held by its descriptor, up to
// kMaxHeldLevels; a folder deeper than that is moved up into the top folder of the removal (by
// descriptors, under a fresh name) and emptied from there later. Every step checks the
// deadline, and what is removed stays removed, so a removal cut short by it goes on where it
// stopped the next time. A failing entry is passed over and reported at the end.
ErrorPtr removeAt(int parentFd, const std::string& name, const std::string& shown,
                  std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (Clock::now() > deadline) {
    return deadlinePassed(shown);
  }
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) {
    return nullptr;
  }
  if (errno != EISDIR && errno != EPERM) {
    return ErrnoError("unlinkat", shown);
  }
  ErrorPtr first;
  const auto note = [&first](ErrorPtr err) {
    if (!first) {
      first = std::move(err);
    }
  };
  // Opens the folder `entry` of `dirFd` for emptying; an entry that turned out to be a link or a
  // file since is removed itself. Returns an invalid descriptor when there is nothing to enter.
  const auto enter = [&](int dirFd, const std::string& entry, const std::string& entryShown,
                         bool* gone) -> UniqueFd {
    *gone = false;
    UniqueFd fd(RetryOnEintr([&] {
      return ::openat(dirFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (fd.IsValid()) {
      return fd;
    }
    // Gone meanwhile, or a link or a file put there since: that entry goes itself.
    *gone = errno == ENOENT || ((errno == ELOOP || errno == ENOTDIR) &&
                                (::unlinkat(dirFd, entry.c_str(), 0) == 0 || errno == ENOENT));
    if (!*gone) {
      note(ErrnoError("openat", entryShown));
    }
    return UniqueFd();
  };
  const auto list = [&](RemovalLevel& level) {
    // Read all names first: removing entries while reading may make readdir skip some.
    auto names = listNames(level.fd.Get(), level.shown);
    if (!names) {
      note(names.error());
      level.names.clear();
    } else {
      level.names = std::move(*names);
    }
    level.next = 0;
    level.receivedMoved = false;
  };

  std::vector<RemovalLevel> levels;
  {
    bool gone = false;
    UniqueFd top = enter(parentFd, name, shown, &gone);
    if (!top.IsValid()) {
      return gone ? nullptr : first;
    }
    levels.push_back(RemovalLevel{std::move(top), name, shown, {}, 0, false});
    list(levels.back());
  }
  std::uint64_t moved = 0;
  while (!levels.empty()) {
    if (Clock::now() > deadline) {
      return deadlinePassed(levels.back().shown);
    }
    RemovalLevel& level = levels.back();
    if (level.next == level.names.size()) {
      if (level.receivedMoved) {
        list(level); // the folders moved up into it
        continue;
      }
      const int above = levels.size() > 1 ? levels[levels.size() - 2].fd.Get() : parentFd;
      const std::string doneName = level.name;
      const std::string doneShown = level.shown;
      levels.pop_back();
      if (::unlinkat(above, doneName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(ErrnoError("rmdir", doneShown));
      }
      continue;
    }
    const std::string entry = level.names[level.next++];
    const std::string entryShown = std::string(level.shown).append("/").append(entry);
    if (::unlinkat(level.fd.Get(), entry.c_str(), 0) == 0 || errno == ENOENT) {
      continue;
    }
    if (errno != EISDIR && errno != EPERM) {
      note(ErrnoError("unlinkat", entryShown));
      continue;
    }
    if (levels.size() >= kMaxHeldLevels) {
      if (auto err = moveUp(level.fd.Get(), entry, levels.front().fd.Get(), moved, entryShown)) {
        note(err);
      } else {
        levels.front().receivedMoved = true;
      }
      continue;
    }
    bool gone = false;
    UniqueFd fd = enter(level.fd.Get(), entry, entryShown, &gone);
    if (!fd.IsValid()) {
      continue;
    }
    levels.push_back(RemovalLevel{std::move(fd), entry, entryShown, {}, 0, false});
    list(levels.back());
  }
  return first;
}

// An access list (in the kernel's extended-attribute form) in which the owner keeps read and
// write (and search on a folder), the one named user reads (and searches), the owning group and
// everybody else get nothing.
std::vector<char> aclFor(uid_t user, bool folder) {
  const std::uint16_t searchBit = folder ? ACL_EXECUTE : 0;
  const std::uint16_t ownerPerm = ACL_READ | ACL_WRITE | searchBit;
  const std::uint16_t userPerm = ACL_READ | searchBit;
  const std::uint32_t none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
  return acl::Encode({{ACL_USER_OBJ, ownerPerm, none},
                      {ACL_USER, userPerm, static_cast<std::uint32_t>(user)},
                      {ACL_GROUP_OBJ, 0, none},
                      {ACL_MASK, userPerm, none},
                      {ACL_OTHER, 0, none}});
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

// The file `name` in the folder `dirFd`, opened for reading without following a link (O_NONBLOCK:
// a FIFO opens at once instead of waiting for a writer, and is refused), a plain file with one
// name and at most maxBytes long when opened; `st` gets its status.
Result<UniqueFd> openPlainFileAt(int dirFd, std::string_view name, const std::string& shown,
                                 std::uint64_t maxBytes, struct stat& st) {
  const std::string n(name);
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", shown));
  }
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(ErrnoError("stat", shown));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Fail(WrapError("open " + shown + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Fail(WrapError("read " + shown + ": " + ErrFileTooLarge()->Text(), ErrFileTooLarge()));
  }
  return fd;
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
  struct stat st{};
  auto opened = openPlainFileAt(impl_->fd.Get(), name, shown, maxBytes, st);
  if (!opened) {
    return Fail(opened.error());
  }
  UniqueFd fd = std::move(*opened);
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
  struct stat st{};
  auto opened = openPlainFileAt(impl_->fd.Get(), name, shown, maxBytes, st);
  if (!opened) {
    return Fail(opened.error());
  }
  UniqueFd fd = std::move(*opened);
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
  return removeAt(impl_->fd.Get(), std::string(name), shown, deadline);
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

} // namespace qrp::files
