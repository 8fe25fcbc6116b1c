// Reads a whole file into memory. Fails with the operating system's error at the failing step,
// e.g. "open cfg.json: No such file or directory" (IsNotExist holds for a missing file).
#pragma once

#include <string>

#include "base/error.h"

namespace qrp {

[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

} // namespace qrp
