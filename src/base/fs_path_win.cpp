/*
 * Converts in both directions through the path's native wide string, bypassing the library's
 * narrow conversions.
 */
#include "base/fs_path.h"

#include "base/win/unicode.h"

namespace qrp {

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(win::Utf8ToWide(text));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  return win::WideToUtf8(path.native());
}

} // namespace qrp
