// The portable file-system steps of the installation (std::filesystem).
#include "conda/fs/install_fs.h"
#include "base/fs_path.h"

#include <system_error>

namespace qrp::conda::installfs {

Result<bool> Exists(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(PathFromUtf8(path), ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (ec) {
    return Fail(SystemError("stat", path, ec));
  }
  return true;
}

void RemoveFileQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(path), ec);
}

ErrorPtr RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return SystemError("remove", path, ec);
  }
  return nullptr;
}

ErrorPtr MoveFolder(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(PathFromUtf8(from), PathFromUtf8(to), ec);
  if (ec) {
    return SystemError("rename", from, ec);
  }
  return nullptr;
}

} // namespace qrp::conda::installfs
