// The supported micromamba versions (see micromamba_version.h).
#include "conda/install/micromamba_version.h"

#include <charconv>
#include <optional>

#include "base/format.h"

namespace qrp::conda {

namespace {

// The number at the front of text, consumed; nullopt when text does not start with a digit.
std::optional<unsigned> takeNumber(std::string_view& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

} // namespace

ErrorPtr CheckSupportedVersion(std::string_view version) {
  std::string_view rest = version;
  const auto major = takeNumber(rest);
  if (!major || !rest.starts_with('.')) {
    return nullptr;
  }
  rest.remove_prefix(1);
  const auto minor = takeNumber(rest);
  if (!minor || !rest.starts_with('.')) {
    return nullptr;
  }
  rest.remove_prefix(1);
  const auto patch = takeNumber(rest);
  if (!patch) {
    return nullptr;
  }
  if (*major == 2 && *minor == 0 && *patch <= 2) {
    return Errorf("micromamba %s cannot run from cmd or sh; the supported versions are 1.4.0 to "
                  "1.5.x and 2.0.3 or later",
                  version);
  }
  return nullptr;
}

} // namespace qrp::conda
