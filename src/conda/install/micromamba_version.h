// Which micromamba versions the plugin can drive. 2.0.0 to 2.0.2 cannot work from cmd or sh at
// all: their cmd.exe hook writes mamba.bat instead of micromamba.bat, and their POSIX hook uses
// bash's [[, which dash refuses. Every other version from 1.4.0 on takes the command texts of
// command_text.h.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qrp::conda {

// nullptr for a usable version; for 2.0.0, 2.0.1 and 2.0.2 (with or without a suffix such as
// "rc1") an error naming the supported ranges. A text that does not start with three numbers is
// not judged here.
[[nodiscard]] ErrorPtr CheckSupportedVersion(std::string_view version);

} // namespace qrp::conda
