#include "files/directory.h"
#include "base/fs_path.h"

#include <filesystem>

#include "files/file_handle.h"

namespace qrp::helpers {

ErrorPtr IsDirectoryExist(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p = PathFromUtf8(path);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (st.type() == fs::file_type::not_found) {
    ec.clear();
    fs::create_directories(p, ec);
    return ec ? SystemError("mkdir", path, ec) : nullptr;
  }
  return ec ? SystemError("stat", path, ec) : nullptr;
}

} // namespace qrp::helpers
