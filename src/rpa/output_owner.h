// Hands a user-context run's output folder to the user whose profile holds it.
//
// The plugin runs privileged and makes <home>/rpa/<id> for a bot that runs as the session user;
// the bot must be able to write its results there. On Windows the new folders inherit the
// profile's access rules, so nothing is done. On Linux, when the plugin runs as root, "rpa" and
// "rpa/<id>" are given to the owner of <home> (never following a link: a link in their place is
// refused, so a user cannot steer the change of owner elsewhere).
#pragma once

#include <string>

#include "base/error.h"

namespace qrp::rpa {

// outputDir is <home>/rpa/<id>, already made.
[[nodiscard]] ErrorPtr HandOverToProfileOwner(const std::string& outputDir);

} // namespace qrp::rpa
