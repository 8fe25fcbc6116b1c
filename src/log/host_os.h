// Operating-system queries behind host.h (host_posix.cpp, host_win.cpp).
#pragma once

#include <string>

#include "base/error.h"

namespace qrp::log {

[[nodiscard]] Result<std::string> osHostname();
// Argument 0 of this process as the operating system recorded it ("" when unknown).
[[nodiscard]] std::string osInvocationPath();

} // namespace qrp::log
