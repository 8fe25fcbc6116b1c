// Lexical path rules for both flavours (Windows: "\" and "/" as separators, drive letters and
// UNC volumes; POSIX: "/"), each pure and testable on any host, plus the host flavour.
// Cleaning leaves no doubled separators, resolves "." and "..", and yields "." for an empty
// relative result. Only Abs touches the system (the working directory) and can fail.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::path {

[[nodiscard]] std::string WinClean(std::string_view path);
// Joins the elements with "\" (empty elements skipped) and cleans the result; "" when all
// elements are empty.
[[nodiscard]] std::string WinJoin(std::initializer_list<std::string_view> elems);
// The drive ("C:") or UNC share ("\\host\share") that starts the path, or "".
[[nodiscard]] std::string_view WinVolumeName(std::string_view path);
[[nodiscard]] std::string WinBase(std::string_view path);
[[nodiscard]] std::string WinDir(std::string_view path);
[[nodiscard]] bool WinIsAbs(std::string_view path);

[[nodiscard]] std::string PosixClean(std::string_view path);
[[nodiscard]] std::string PosixJoin(std::initializer_list<std::string_view> elems);
[[nodiscard]] std::string PosixBase(std::string_view path);
[[nodiscard]] std::string PosixDir(std::string_view path);
[[nodiscard]] bool PosixIsAbs(std::string_view path);

// The host flavour.
inline constexpr char Separator = static_cast<char>(std::filesystem::path::preferred_separator);
[[nodiscard]] std::string Clean(std::string_view path);
[[nodiscard]] std::string Join(std::initializer_list<std::string_view> elems);
// The last element (trailing separators ignored); "." for "", the separator for a root.
[[nodiscard]] std::string Base(std::string_view path);
// Everything but the last element, cleaned; "." when there is no folder part.
[[nodiscard]] std::string Dir(std::string_view path);
[[nodiscard]] bool IsAbs(std::string_view path);
// The cleaned absolute form, made against the working directory; fails when that is unknown.
[[nodiscard]] Result<std::string> Abs(std::string_view path);

} // namespace qrp::path
