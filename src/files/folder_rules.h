// What Folder accepts as a name below a folder, on every platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::files {

// Fails unless `name` is one plain path element: not empty, not "." or "..", without a path
// separator of either system, a drive or stream colon, or a NUL.
[[nodiscard]] ErrorPtr CheckElementName(std::string_view name, const std::string& shown);

} // namespace qrp::files
