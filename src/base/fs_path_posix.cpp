/*
 * Hands names through byte for byte, without checking their encoding.
 */
#include "base/fs_path.h"

namespace qrp {

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(text);
}

std::string PathToUtf8(const std::filesystem::path& path) {
  return path.native();
}

} // namespace qrp
