#include "rpa/output_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace qrp::rpa {

ErrorPtr HandOverToProfileOwner(const std::string& outputDir) {
  const std::string rpaDir = path::Dir(outputDir);
  const std::string home = path::Dir(rpaDir);
  struct stat homeStat{};
  if (::stat(home.c_str(), &homeStat) != 0) {
    return ErrnoError("stat", home);
  }
  if (::geteuid() != 0 || homeStat.st_uid == ::geteuid()) {
    return nullptr; // the bot runs as the plugin's own account, or we may not give folders away
  }
  for (const std::string& dir : {rpaDir, outputDir}) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
      return ErrnoError("lstat", dir);
    }
    if (!S_ISDIR(st.st_mode)) {
      return SystemError("chown", dir, std::make_error_code(std::errc::not_a_directory));
    }
    if (::lchown(dir.c_str(), homeStat.st_uid, homeStat.st_gid) != 0) {
      return ErrnoError("chown", dir);
    }
  }
  return nullptr;
}

} // namespace qrp::rpa
