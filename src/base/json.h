// JSON helpers on nlohmann/json with the reading and writing rules the plugin's peers expect:
// only the first JSON value of a text is read; object keys match their field exactly first,
// otherwise without regard to letter case; a null leaves a field unchanged; a value of the
// wrong type is recorded as an error while the other fields are still filled; written JSON is
// compact, with invalid UTF-8 replaced by U+FFFD and "<", ">", "&", U+2028, U+2029 escaped.
// Nothing here throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qrp {

// Arrays and objects nested deeper than this are refused by the parsers below: every later
// step over a value (writing it back, destroying it) recurses, and a thread's stack is small
// (1 MiB on Windows).
inline constexpr int kMaxJSONNesting = 1000;

// Parses the first JSON value of text and ignores whatever follows it. Fails on malformed or
// missing input and on nesting deeper than kMaxJSONNesting. The parsed text may be secret (a
// decrypted task, a key file): an error names the kind of fault and its byte offset, never the
// text around it, e.g. "json: syntax error while parsing value - invalid literal at byte 5".
[[nodiscard]] Result<nlohmann::json> ParseFirstJSONValue(std::string_view text);

// ParseFirstJSONValue for large texts of which only the top-level members of an object are
// read: an object comes back with its texts moved out of the parser rather than copied, and
// with nested objects and arrays replaced by empty ones (only their kind remains); a top-level
// array comes back empty; any other value as it is. Errors as ParseFirstJSONValue's.
[[nodiscard]] Result<nlohmann::json> ParseFirstJSONMembers(std::string_view text);

// Parses text as exactly one JSON value (white space around it allowed), with the same nesting
// limit.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text);

// The value under key in object: the exact key if present, otherwise the first key equal to it
// without regard to ASCII letter case; nullptr when object is not an object or nothing matches.
[[nodiscard]] const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// Compact JSON as a web client reads it safely (see the file comment).
[[nodiscard]] std::string DumpJSONForWeb(const nlohmann::ordered_json& value);
[[nodiscard]] std::string DumpJSONForWeb(const nlohmann::json& value);

// Fills record fields from a JSON object with the key rules above. A missing key or a null
// leaves the field unchanged; a value of the wrong type leaves it unchanged and records an
// error such as
//   json: cannot unmarshal string into field PluginConfig.maxLogFileSizeInMB of type int64
// Only the first error is kept (Err); reading goes on so that the other fields are filled.
//
//   JsonFieldReader r(doc, "PluginConfig");
//   r.Text("version", cfg.Version);
//   r.Object("conda", "Conda", [&](JsonFieldReader& c) { c.Text("downloadPath", ...); });
//   if (auto err = r.Err()) ...
class JsonFieldReader {
public:
  // recordName names the record in error texts.
  JsonFieldReader(const nlohmann::json& value, std::string recordName);

  void Text(std::string_view key, std::string& field);
  void Bool(std::string_view key, bool& field);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void Int(std::string_view key, T& field) {
    int64_t lo = 0;
    uint64_t hi = 0;
    if constexpr (std::is_signed_v<T>) {
      lo = std::numeric_limits<T>::min();
    }
    hi = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (const nlohmann::json* v = field_(key)) {
      int64_t out = 0;
      uint64_t uout = 0;
      if (readInt(key, *v, lo, hi, intTypeName<T>(), out, uout)) {
        field = std::is_signed_v<T> ? static_cast<T>(out) : static_cast<T>(uout);
      }
    }
  }
  // A nested object: fill runs with a reader of the nested value (not run for a missing key or
  // null; a value that is not an object is a type error named typeName).
  void Object(std::string_view key, std::string_view typeName,
              const std::function<void(JsonFieldReader&)>& fill);
  // The raw value, for fields with their own decoding; called for null too (such a decoder
  // decides what null means), not for a missing key.
  void Raw(std::string_view key, const std::function<void(const nlohmann::json&)>& take);

  // True when the value given to the reader is an object (a null or another type is not).
  [[nodiscard]] bool IsObject() const { return value_.is_object(); }
  // Records an error unless one is already kept.
  void SetError(ErrorPtr err);
  [[nodiscard]] ErrorPtr Err() const { return *firstError_; }

private:
  JsonFieldReader(const nlohmann::json& value, std::string recordName, std::string pathPrefix,
                  std::shared_ptr<ErrorPtr> sharedError);
  // The non-null value under key, or nullptr.
  const nlohmann::json* field_(std::string_view key) const;
  void typeError(std::string_view key, const nlohmann::json& v, std::string_view typeName);
  bool readInt(std::string_view key, const nlohmann::json& v, int64_t lo, uint64_t hi,
               std::string_view typeName, int64_t& out, uint64_t& uout);
  template <class T> static constexpr std::string_view intTypeName() {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 8   ? "int64"
             : sizeof(T) == 4 ? "int32"
             : sizeof(T) == 2 ? "int16"
                              : "int8";
    } else {
      return sizeof(T) == 8   ? "uint64"
             : sizeof(T) == 4 ? "uint32"
             : sizeof(T) == 2 ? "uint16"
                              : "uint8";
    }
  }

  const nlohmann::json& value_;
  std::string recordName_;
  std::string pathPrefix_; // "conda.executor." for nested readers
  std::shared_ptr<ErrorPtr> firstError_;
};

// The JSON kind of a value as error texts name it: "string", "number", "bool", "array",
// "object", "null"; a number that does not fit reads "number <text>".
[[nodiscard]] std::string JSONKindName(const nlohmann::json& value);

} // namespace qrp
