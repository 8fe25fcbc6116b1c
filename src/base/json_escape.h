// JSON string literals written directly into an output text, with the same escapes as
// DumpJSONForWeb (base/json.h): '"' and '\\' escaped, \b \f \n \r \t by their short forms,
// other control characters as \u00XX, "<", ">", "&", U+2028 and U+2029 as \u escapes, every
// invalid UTF-8 sequence replaced by one U+FFFD (a sequence that breaks off ends before the
// byte that broke it, which is read again). One pass, no intermediate copies: for large texts
// such as a bot's console output.
#pragma once

#include <string>
#include <string_view>

namespace qrp {

// Appends text to out as a quoted JSON string.
void AppendJSONStringForWeb(std::string& out, std::string_view text);

} // namespace qrp
