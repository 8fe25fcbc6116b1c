// IsDirectoryExist: makes sure a folder is there. A missing path is created with all missing
// parents (0777 less the umask); a path that exists (as a folder or as anything else) is left
// alone. Fails with the operating system's error of the status query or the creation.
#pragma once

#include <string>

#include "base/error.h"

namespace qrp::helpers {

[[nodiscard]] ErrorPtr IsDirectoryExist(const std::string& path);

} // namespace qrp::helpers
