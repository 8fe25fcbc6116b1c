// Temporary folders on POSIX: no short names; a user's folder is given away with fchown.
#include <sys/stat.h>
#include <unistd.h>

#include "base/posix/unique_fd.h"
#include "conda/command/temp_folder.h"

namespace qrp::conda {

namespace detail {

const char kPathSeparator = '/';

Result<std::string> ShortPath(const std::string& path) {
  return path;
}

} // namespace detail

ErrorPtr GiveTempFolderTo(const files::Folder& folder, const process::UserIdentity& user) {
  if (::geteuid() != 0 || user.uid == ::geteuid()) {
    return nullptr; // the command runs in the plugin's own account
  }
  Result<files::Folder> copy = folder.Duplicate();
  if (!copy) {
    return copy.error();
  }
  const posix::UniqueFd fd(static_cast<int>(std::move(*copy).ReleaseHandle()));
  if (::fchown(fd.Get(), user.uid, user.gid) != 0) {
    return ErrnoError("chown", folder.Path());
  }
  if (::fchmod(fd.Get(), S_IRWXU) != 0) {
    return ErrnoError("chmod", folder.Path());
  }
  return nullptr;
}

} // namespace qrp::conda
