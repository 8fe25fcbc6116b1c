// Removal of a bot run's folders. The output folder of a user-context run belongs to that user,
// who can place links in it while the plugin removes it; so nothing is followed: a symbolic
// link (on Windows any reparse point, junctions included) is removed itself, never what it
// points to, and folders are opened relative to their already-opened parent.
//
// Returns the first failure, after removing as much as it could; a path that does not exist
// is not a failure.
#pragma once

#include <string>

#include "base/error.h"

namespace qrp::rpa {

[[nodiscard]] ErrorPtr RemoveTree(const std::string& path);

} // namespace qrp::rpa
