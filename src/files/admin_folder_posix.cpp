// Folders only the administrators may change, on POSIX: Folder::OpenAdminOnly, OthersWhoCanWrite
// and MakeTraversable.
//
// The path is resolved here, one element at a time, the way the kernel resolves it: from a held
// descriptor of the level above with O_NOFOLLOW, a link read and its target walked in its place
// (from "/" when it is absolute), ".." going back to the level the walk came from. Each level is
// judged by the descriptor that was opened, not by a second look-up of its path, and the text
// of the path is never cleaned lexically: "/srv/link/../x" is judged where the system finds it,
// next to the link's target, not as "/srv/x".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "files/folder.h"
#include "files/posix/access_list.h"
#include "files/posix/folder_impl.h"

namespace qrp::files {

namespace {

using posix::RetryOnEintr;
using posix::UniqueFd;

// As the kernel's own limit of links followed in one look-up.
constexpr int kMaxLinks = 40;
// What a level made here gets: the plugin's account alone changes it, everybody passes through
// (a bot run as the logged-on user reaches its run folder, its environment below it).
constexpr mode_t kMadeFolderMode = 0755;

struct Level {
  UniqueFd fd;
  std::string name; // empty for "/"
  struct stat st{};
};

std::string shownOf(const std::vector<Level>& levels) {
  std::string shown;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    shown += "/" + levels[i].name;
  }
  return shown.empty() ? "/" : shown;
}

std::string below(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool trustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Opens the folder `name` of `parent` as itself. Where this account may not read it (a plugin
// that does not run as root), a descriptor that only names it serves for the judgement.
int openFolderAt(int parent, const char* name) {
  const int fd = RetryOnEintr([&] {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd >= 0 || errno != EACCES) {
    return fd;
  }
  return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Who besides the administrators may change entries of the level, by its owner, mode and
// access list; empty when nobody. A sticky level counts as safe (its root-owned entries stay
// root's) unless `strict`: the folder itself, and a level in which a missing one is to be made.
Result<std::string> judgeLevel(const Level& level, const std::string& shown, bool strict) {
  if (!trustedOwner(level.st.st_uid)) {
    return shown + ": owned by " + acl::UserName(level.st.st_uid);
  }
  auto access = acl::Read(level.fd.Get(), acl::Which::Access, shown);
  if (!access) {
    return Fail(access.error());
  }
  const std::string writer = acl::FirstWriter(level.st, *access, acl::Trust::Administrators);
  const bool sticky = (level.st.st_mode & S_ISVTX) != 0;
  if (!writer.empty() && (strict || !sticky)) {
    return shown + ": " + writer;
  }
  return std::string();
}

// The folder itself: as every level, strictly, and what its default access list passes on to
// what the plugin (or micromamba) makes inside.
Result<std::string> judgeFolder(const Level& level, const std::string& shown) {
  auto who = judgeLevel(level, shown, true);
  if (!who || !who->empty()) {
    return who;
  }
  auto dflt = acl::Read(level.fd.Get(), acl::Which::Default, shown);
  if (!dflt) {
    return Fail(dflt.error());
  }
  const std::string writer = acl::FirstInheritedWriter(level.st, *dflt, acl::Trust::Administrators);
  return writer.empty() ? std::string() : shown + ": " + writer;
}

void splitInto(const std::string& text, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t slash = text.find('/', at);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    if (end > at) {
      parts.push_back(text.substr(at, end - at));
    }
    if (slash == std::string::npos) {
      break;
    }
    at = slash + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

Result<std::string> readLinkAt(int dirFd, const std::string& name, const std::string& shown) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    return Fail(ErrnoError("readlink", shown));
  }
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    return Fail(SystemError("readlink", shown, std::make_error_code(std::errc::filename_too_long)));
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Gives a level made here its mode and no access list (one inherited from a default list above
// would let others in).
ErrorPtr settleMadeLevel(const Level& level, const std::string& shown) {
  if (level.st.st_uid != ::geteuid()) {
    // Only the administrators can make entries in the level above, so this is another
    // administrator's folder of the same name, made at the same moment: judged as found.
    return nullptr;
  }
  if (auto err = acl::Clear(level.fd.Get(), true, shown)) {
    return err;
  }
  if (::fchmod(level.fd.Get(), kMadeFolderMode) != 0) {
    return ErrnoError("chmod", shown);
  }
  return nullptr;
}

struct Walked {
  std::string who; // empty: only the administrators can change the folder
  UniqueFd folder; // the folder, when it exists (or was made) and who is empty
  std::string real;
};

Result<Walked> walk(const std::string& path, bool makeMissing) {
  std::string text = path.empty() ? "." : path;
  if (text.front() != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return Fail(ErrnoError("getcwd", path));
    }
    text = std::string(cwd.data()) + "/" + text; // getcwd gives the real folder
  }
  std::deque<std::string> todo;
  splitInto(text, todo, false);

  std::vector<Level> levels;
  {
    Level root;
    root.fd =
        UniqueFd(RetryOnEintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!root.fd.IsValid() || ::fstat(root.fd.Get(), &root.st) != 0) {
      return Fail(ErrnoError("open", "/"));
    }
    levels.push_back(std::move(root));
    auto who = judgeLevel(levels.back(), "/", false);
    if (!who || !who->empty()) {
      return who ? Result<Walked>(Walked{*who, UniqueFd(), "/"}) : Fail(who.error());
    }
  }
  int links = 0;
  std::string made; // the name of the level just made, until it is opened
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      if (levels.size() > 1) {
        levels.pop_back();
      }
      continue;
    }
    const Level& top = levels.back();
    const std::string topShown = shownOf(levels);
    const std::string shown = below(topShown, name);
    UniqueFd fd(openFolderAt(top.fd.Get(), name.c_str()));
    if (!fd.IsValid()) {
      const int err = errno;
      if (err == ENOENT) {
        // Whoever may write the level above could make the missing one first, and own it.
        auto who = judgeLevel(top, topShown, true);
        if (!who) {
          return Fail(who.error());
        }
        if (!who->empty()) {
          return Walked{*who + ", so anybody may make the missing " + shown + " first", UniqueFd(),
                        topShown};
        }
        if (!makeMissing) {
          return Walked{"", UniqueFd(), topShown}; // nothing more exists to judge
        }
        if (::mkdirat(top.fd.Get(), name.c_str(), kMadeFolderMode) != 0 && errno != EEXIST) {
          return Fail(ErrnoError("mkdir", shown));
        }
        made = name;
        todo.push_front(std::move(name)); // open and judge what is there now
        continue;
      }
      if (err == ELOOP || err == ENOTDIR) {
        made.clear(); // what is there now was not made here
        struct stat lst{};
        if (::fstatat(top.fd.Get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(ErrnoError("stat", shown));
        }
        if (!S_ISLNK(lst.st_mode)) {
          return Fail(SystemError("open", shown, std::make_error_code(std::errc::not_a_directory)));
        }
        if (!trustedOwner(lst.st_uid)) {
          // Its owner may remove it and make another in its place where the level above is
          // sticky.
          return Walked{shown + ": owned by " + acl::UserName(lst.st_uid), UniqueFd(), shown};
        }
        if (++links > kMaxLinks) {
          return Fail(SystemError("open", path,
                                  std::make_error_code(std::errc::too_many_symbolic_link_levels)));
        }
        auto target = readLinkAt(top.fd.Get(), name, shown);
        if (!target) {
          return Fail(target.error());
        }
        if (!target->empty() && target->front() == '/') {
          levels.resize(1);
        }
        splitInto(*target, todo, true);
        continue;
      }
      return Fail(SystemError("open", shown, std::error_code(err, std::generic_category())));
    }
    Level level;
    level.fd = std::move(fd);
    level.name = name;
    if (::fstat(level.fd.Get(), &level.st) != 0) {
      return Fail(ErrnoError("stat", shown));
    }
    if (made == name) {
      made.clear();
      if (auto err = settleMadeLevel(level, shown)) {
        return Fail(err);
      }
      if (::fstat(level.fd.Get(), &level.st) != 0) {
        return Fail(ErrnoError("stat", shown));
      }
    }
    levels.push_back(std::move(level));
    auto who = judgeLevel(levels.back(), shown, false);
    if (!who) {
      return Fail(who.error());
    }
    if (!who->empty()) {
      return Walked{*who, UniqueFd(), shown};
    }
  }
  const std::string real = shownOf(levels);
  auto who = judgeFolder(levels.back(), real);
  if (!who) {
    return Fail(who.error());
  }
  if (!who->empty()) {
    return Walked{*who, UniqueFd(), real};
  }
  return Walked{"", std::move(levels.back().fd), real};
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
  if (!walked->folder.IsValid()) {
    return Fail(
        SystemError("open", path, std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return Folder(std::make_unique<Impl>(Impl{std::move(walked->folder), path}));
}

Result<std::string> OthersWhoCanWrite(const std::string& path) {
  auto walked = walk(path, false);
  if (!walked) {
    return Fail(walked.error());
  }
  return std::move(walked->who);
}

ErrorPtr MakeTraversable(const std::string& path) {
  auto folder = Folder::OpenAdminOnly(path, false);
  if (!folder) {
    return folder.error();
  }
  const UniqueFd held(static_cast<int>(std::move(*folder).ReleaseHandle()));
  const int fd = held.Get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return ErrnoError("stat", path);
  }
  constexpr mode_t search = S_IXGRP | S_IXOTH;
  if (st.st_uid != ::geteuid() || (st.st_mode & search) == search) {
    return nullptr;
  }
  if (::fchmod(fd, (st.st_mode & 07777) | search) != 0) {
    return ErrnoError("chmod", path);
  }
  return nullptr;
}

} // namespace qrp::files
