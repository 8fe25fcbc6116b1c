// libFuzzer target: reading any decrypted manifest text never crashes; every entry read is a
// whole "name:digest" piece of the text, holding no separator itself, and there are never more
// entries than pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "require.h"
#include "rpa/results.h"

using qrp::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = qrp::rpa::outputHashesToMap(text);
  const std::size_t pieces =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')) + 1;
  Require(entries.size() <= pieces);
  // Framing each piece with its separators makes "whole piece" a plain substring search.
  const std::string framed = ";" + std::string(text) + ";";
  for (const auto& [name, digest] : entries) {
    Require(name.find_first_of(":;") == std::string::npos);
    Require(digest.find_first_of(":;") == std::string::npos);
    Require(framed.find(";" + name + ":" + digest + ";") != std::string::npos);
  }
  return 0;
}
