// The header map of protocol messages and the plugin's header names. Keys are compared
// exactly (case-sensitive); the HTTP transport stores incoming names in canonical form.
// Iteration is in ascending byte order of the names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qrp::protocol {

using HeaderKey = std::string;

inline constexpr std::string_view HeaderTaskInput = "Tessarine-Plugin-Task-Input";
inline constexpr std::string_view HeaderRequestID = "X-Request-Id";
inline constexpr std::string_view HeaderErrorCode = "Tessarine-Plugin-Error-Code";
inline constexpr std::string_view HeaderBrokerPath = "Tessarine-Plugin-Broker-Path";
inline constexpr std::string_view HeaderPersistData = "Tessarine-Plugin-Persist-Data";
inline constexpr std::string_view HeaderContentType = "Content-Type";

class Headers {
public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  // The first value under key, or empty text when the key is absent or has no values.
  [[nodiscard]] std::string GetKeyValue(std::string_view key) const;
  // The values under key, or an empty list.
  [[nodiscard]] std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Replaces the values under key with the one value.
  void SetKeyValue(std::string_view key, std::string value);
  // Replaces the values under key with the list, unchanged (an empty list included).
  void SetKeyValues(std::string_view key, std::vector<std::string> values);
  // Appends one value under key.
  void AddKeyValue(std::string_view key, std::string value);
  void Remove(std::string_view key);
  [[nodiscard]] bool Has(std::string_view key) const;

  [[nodiscard]] const Map& All() const { return map_; }
  [[nodiscard]] bool Empty() const { return map_.empty(); }

  bool operator==(const Headers&) const = default;

private:
  Map map_;
};

// The canonical form of a header name: the first letter and every letter after a hyphen in
// upper case, the others in lower case (x-request-id -> X-Request-Id). A name holding a byte
// that is not allowed in a header name is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

} // namespace qrp::protocol
