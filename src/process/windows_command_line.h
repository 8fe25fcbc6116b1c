// The Windows command-line rules, as pure functions usable on any platform:
// quoting one argument the way the Microsoft C runtime parses it back, joining a command line,
// and finding a program on PATH with PATHEXT.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrp::process {

// "" for an empty argument; an argument holding a blank or a tab is enclosed in double quotes;
// a double quote gets a backslash in front, and the backslashes directly before it are doubled;
// in an enclosed argument the backslashes at its end are doubled too. Nothing else changes.
[[nodiscard]] std::string QuoteWindowsArg(std::string_view arg);
// The program and the arguments, each quoted, separated by single blanks.
[[nodiscard]] std::string BuildWindowsCommandLine(std::string_view program,
                                                  const std::vector<std::string>& args);

// Finds `file` the way the launch does on Windows: a name with a path separator or drive is
// tried as given; otherwise each absolute directory of `pathVar` (";"-separated, quotes removed;
// empty and relative entries skipped) in order, so the current directory is never searched. In each
// place the name is tried as given when it already has an extension, then with each extension of
// `pathExt` appended (";"-separated, case-insensitive; ".com;.exe;.bat;.cmd" when empty). `isFile`
// says whether a path names an existing regular file. nullopt when nothing matches.
[[nodiscard]] std::optional<std::string>
LookPathWindows(std::string_view file, std::string_view pathVar, std::string_view pathExt,
                const std::function<bool(const std::string&)>& isFile);

} // namespace qrp::process
