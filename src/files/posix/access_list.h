// POSIX access lists (ACLs) of files and folders, read and cleared through the kernel's extended
// attributes (system.posix_acl_access and system.posix_acl_default, in the little-endian form of
// linux/posix_acl_xattr.h), so that no library is needed; and who, by owner, mode and access
// list together, may write an entry.
//
// The mode bits alone do not tell: with an access list the group bits show the list's mask, and
// a root:root folder of mode 0775 may let a named user write (u:alice:rwx).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qrp::files::acl {

struct Entry {
  std::uint16_t tag = 0;  // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER
  std::uint16_t perm = 0; // ACL_READ | ACL_WRITE | ACL_EXECUTE
  std::uint32_t id = 0;   // the user or group of ACL_USER and ACL_GROUP
};

enum class Which { Access, Default };

// The entries of the list kept for the file open at `fd` (any descriptor, one opened with O_PATH
// too), or nullopt when it has none or its file system keeps none. A list that cannot be read
// or understood fails, naming `shown`.
[[nodiscard]] Result<std::optional<std::vector<Entry>>> Read(int fd, Which which,
                                                             const std::string& shown);

// Removes the access list (and on a folder the default list) of the file or folder open at `fd`,
// so that only its mode decides; missing lists and file systems without them are no failure.
[[nodiscard]] ErrorPtr Clear(int fd, bool folder, const std::string& shown);

// Whom the plugin trusts besides its own account: root and root's group (the administrators),
// or nobody else.
enum class Trust { Administrators, OwnAccountOnly };

// The first account besides the trusted ones that may write the entry with status `st` and
// access list `access` (nullopt: mode bits only), as "writable by others", "writable by group
// staff (gid 50)", "writable by user alice (uid 1000) through its access list"; empty when
// none. The owner is not judged here.
[[nodiscard]] std::string FirstWriter(const struct stat& st,
                                      const std::optional<std::vector<Entry>>& access, Trust trust);

// The first account besides the trusted ones that a folder's default list gives write access to
// what is made in it (umask does not apply where a default list exists), as "gives user alice
// (uid 1000) write access to what is made in it (its default access list)"; empty when none.
[[nodiscard]] std::string FirstInheritedWriter(const struct stat& folder,
                                               const std::optional<std::vector<Entry>>& dflt,
                                               Trust trust);

// "user alice (uid 1000)", or "uid 1000" when the account cannot be looked up; the same for
// groups.
[[nodiscard]] std::string UserName(uid_t uid);
[[nodiscard]] std::string GroupName(gid_t gid);

// The list in the kernel's extended-attribute form, as Read gives it back.
[[nodiscard]] std::vector<char> Encode(const std::vector<Entry>& entries);

} // namespace qrp::files::acl
