// Access lists through their extended attributes; see access_list.h.
#include "files/posix/access_list.h"

#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qrp::files::acl {

namespace {

constexpr const char* attributeName(Which which) {
  return which == Which::Access ? "system.posix_acl_access" : "system.posix_acl_default";
}

// fgetxattr does not take a descriptor opened with O_PATH; its /proc name does.
ssize_t getAttribute(int fd, const char* name, void* buffer, std::size_t size) {
  const ssize_t n = ::fgetxattr(fd, name, buffer, size);
  if (n >= 0 || errno != EBADF) {
    return n;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::getxattr(proc.c_str(), name, buffer, size);
}

bool noList(int err) {
  return err == ENODATA || err == EOPNOTSUPP || err == ENOTSUP;
}

std::uint32_t readLe(const unsigned char* p, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  }
  return v;
}

bool trustedUser(std::uint32_t uid, Trust trust) {
  return uid == ::geteuid() || (trust == Trust::Administrators && uid == 0);
}

bool trustedGroup(std::uint32_t gid, Trust trust) {
  return trust == Trust::Administrators && gid == 0;
}

// What the mask lets an entry of the group class have; no mask: everything.
std::uint16_t maskOf(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.tag == ACL_MASK) {
      return e.perm;
    }
  }
  return ACL_READ | ACL_WRITE | ACL_EXECUTE;
}

} // namespace

Result<std::optional<std::vector<Entry>>> Read(int fd, Which which, const std::string& shown) {
  const char* name = attributeName(which);
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = getAttribute(fd, name, nullptr, 0);
    if (size < 0) {
      if (noList(errno)) {
        return std::optional<std::vector<Entry>>();
      }
      return Fail(ErrnoError("getxattr", shown));
    }
    buffer.resize(static_cast<std::size_t>(size));
    const ssize_t got = getAttribute(fd, name, buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      break;
    }
    if (noList(errno)) {
      return std::optional<std::vector<Entry>>();
    }
    if (errno != ERANGE) { // ERANGE: it grew in between
      return Fail(ErrnoError("getxattr", shown));
    }
    buffer.clear();
  }
  constexpr std::size_t header = 4;
  constexpr std::size_t entrySize = 8;
  if (buffer.size() < header || (buffer.size() - header) % entrySize != 0 ||
      readLe(buffer.data(), 4) != POSIX_ACL_XATTR_VERSION) {
    return Fail(NewError(shown + ": its " + name + " cannot be read (unknown form)"));
  }
  std::vector<Entry> entries;
  for (std::size_t at = header; at < buffer.size(); at += entrySize) {
    entries.push_back(Entry{static_cast<std::uint16_t>(readLe(buffer.data() + at, 2)),
                            static_cast<std::uint16_t>(readLe(buffer.data() + at + 2, 2)),
                            readLe(buffer.data() + at + 4, 4)});
  }
  return std::optional<std::vector<Entry>>(std::move(entries));
}

ErrorPtr Clear(int fd, bool folder, const std::string& shown) {
  for (const Which which : {Which::Access, Which::Default}) {
    if (which == Which::Default && !folder) {
      continue;
    }
    if (::fremovexattr(fd, attributeName(which)) != 0 && !noList(errno)) {
      return ErrnoError("removexattr", shown);
    }
  }
  return nullptr;
}

std::string FirstWriter(const struct stat& st, const std::optional<std::vector<Entry>>& access,
                        Trust trust) {
  if (!access) {
    if ((st.st_mode & S_IWOTH) != 0) {
      return "writable by others";
    }
    if ((st.st_mode & S_IWGRP) != 0 && !trustedGroup(st.st_gid, trust)) {
      return "writable by " + GroupName(st.st_gid);
    }
    return {};
  }
  const std::uint16_t mask = maskOf(*access);
  const auto writes = [&](const Entry& e) { return (e.perm & mask & ACL_WRITE) != 0; };
  // In the order of the mode's own judgement first: others, the owning group; then the named
  // entries.
  for (const Entry& e : *access) {
    if (e.tag == ACL_OTHER && (e.perm & ACL_WRITE) != 0) {
      return "writable by others";
    }
  }
  for (const Entry& e : *access) {
    if (e.tag == ACL_GROUP_OBJ && writes(e) && !trustedGroup(st.st_gid, trust)) {
      return "writable by " + GroupName(st.st_gid);
    }
  }
  for (const Entry& e : *access) {
    if (e.tag == ACL_USER && writes(e) && !trustedUser(e.id, trust)) {
      return "writable by " + UserName(e.id) + " through its access list";
    }
    if (e.tag == ACL_GROUP && writes(e) && !trustedGroup(e.id, trust)) {
      return "writable by " + GroupName(e.id) + " through its access list";
    }
  }
  return {};
}

std::string FirstInheritedWriter(const struct stat& folder,
                                 const std::optional<std::vector<Entry>>& dflt, Trust trust) {
  if (!dflt) {
    return {};
  }
  const std::uint16_t mask = maskOf(*dflt);
  const auto writes = [&](const Entry& e) { return (e.perm & mask & ACL_WRITE) != 0; };
  // What is made inside belongs to the plugin's group, or to the folder's where it passes its
  // own on.
  const gid_t made = (folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid();
  const std::string tail = " write access to what is made in it (its default access list)";
  for (const Entry& e : *dflt) {
    if (e.tag == ACL_OTHER && (e.perm & ACL_WRITE) != 0) {
      return "gives others" + tail;
    }
    if (e.tag == ACL_GROUP_OBJ && writes(e) && !trustedGroup(made, trust)) {
      return "gives " + GroupName(made) + tail;
    }
    if (e.tag == ACL_USER && writes(e) && !trustedUser(e.id, trust)) {
      return "gives " + UserName(e.id) + tail;
    }
    if (e.tag == ACL_GROUP && writes(e) && !trustedGroup(e.id, trust)) {
      return "gives " + GroupName(e.id) + tail;
    }
  }
  return {};
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return "group " + std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
  }
  return "gid " + std::to_string(gid);
}

std::vector<char> Encode(const std::vector<Entry>& entries) {
  std::vector<char> blob;
  const auto put = [&blob](auto value) {
    for (std::size_t i = 0; i < sizeof value; ++i) {
      blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
  };
  put(static_cast<std::uint32_t>(POSIX_ACL_XATTR_VERSION));
  for (const Entry& e : entries) {
    put(e.tag);
    put(e.perm);
    put(e.id);
  }
  return blob;
}

} // namespace qrp::files::acl
