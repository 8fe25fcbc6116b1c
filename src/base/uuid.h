// Random version-4 UUIDs ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex) from the
// system's cryptographic random source; fails when no random bytes can be had.
#pragma once

#include <string>

#include "base/error.h"

namespace qrp {

[[nodiscard]] Result<std::string> NewRandomUUID();

} // namespace qrp
