// The bot's inputs as the script receives them: the task's own Base64 JSON object with
// "Public_Key" and "Plugin_Output_Dir" set, written again as compact JSON with sorted keys and
// Base64-encoded.
//
// Fails with a "CondaExecutionError" service error: "failed to decode base64" (the task's text
// is not Base64) or "failed to unmarshal task input" (not one JSON object, or a number out of
// the double range). Inputs that decode to the JSON literal null count as an empty object.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::rpa {

[[nodiscard]] Result<std::string>
updateInputs(std::string_view inputs, std::string_view publicKeyPem, std::string_view outputDir);

} // namespace qrp::rpa
