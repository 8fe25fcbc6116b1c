// UTF-8 texts to and from filesystem paths, so that non-ASCII names survive on Windows too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qrp::log {

[[nodiscard]] inline std::filesystem::path PathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

[[nodiscard]] inline std::string PathToUTF8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

} // namespace qrp::log
