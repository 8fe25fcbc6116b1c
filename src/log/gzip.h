// gzip compression of a rotated log file.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace qrp::log {

// Writes the gzip form of `source` to `target` and removes `source`. On failure `source` is
// kept, a partial `target` is removed and the error names the failing step.
[[nodiscard]] ErrorPtr CompressFile(const std::filesystem::path& source,
                                    const std::filesystem::path& target);

} // namespace qrp::log
