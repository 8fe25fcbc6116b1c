// The caller's source position as records write it: the last two elements of the source path
// (a backslash counts as a separator, a separator in the very first place does not), then the
// line. Never fails; an unknown position has its own form.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace qrp::log {

// "web/server.cpp" for ".../src/web/server.cpp"; a path with fewer separators whole.
void AppendShortPath(std::string& out, std::string_view file);
// Text-record column: "web/server.cpp:57:", or "????:0:" when the position is unknown.
void AppendSource(std::string& out, const std::source_location& where);
// JSON "Caller" value: "web/server.cpp:57"; false (nothing appended) when unknown.
bool AppendCaller(std::string& out, const std::source_location& where);

} // namespace qrp::log
