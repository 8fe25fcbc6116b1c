// RemoveTree on POSIX: openat/unlinkat below one opened parent, O_NOFOLLOW on every folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "rpa/remove_tree.h"

namespace qrp::rpa {
namespace {

// Each level holds one descriptor; the cap keeps a hostile tree from exhausting them.
constexpr int kMaxDepth = 256;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

ErrorPtr removeAt(int parentFd, const std::string& name, const std::string& shown, int depth) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) {
    return nullptr;
  }
  if (errno != EISDIR && errno != EPERM) {
    return ErrnoError("unlinkat", shown);
  }
  if (depth >= kMaxDepth) {
    return NewError("remove " + shown + ": folder tree too deep");
  }
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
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
  FdCloser dirFd{fd};

  // Read the names first: removing entries while reading may make readdir skip some.
  std::vector<std::string> names;
  {
    const int listFd = ::dup(fd);
    if (listFd < 0) {
      return ErrnoError("dup", shown);
    }
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      ::close(listFd);
      return ErrnoError("fdopendir", shown);
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(n);
      }
    }
    ::closedir(dir);
  }

  ErrorPtr first;
  for (const auto& n : names) {
    if (auto err = removeAt(fd, n, shown + "/" + n, depth + 1); err && !first) {
      first = err;
    }
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = ErrnoError("rmdir", shown);
  }
  return first;
}

} // namespace

ErrorPtr RemoveTree(const std::string& target) {
  const std::string cleaned = path::Clean(target);
  const std::string base = path::Base(cleaned);
  if (base == "." || base == ".." || base == "/") {
    return NewError("remove " + target + ": not a removable folder");
  }
  const std::string parent = path::Dir(cleaned);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? nullptr : ErrnoError("open", parent);
  }
  FdCloser parentFd{fd};
  return removeAt(fd, base, cleaned, 0);
}

} // namespace qrp::rpa
