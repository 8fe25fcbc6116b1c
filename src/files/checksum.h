// Checksums: the checksum Type values with their JSON form, and one digest Service per type
// (MD5, SHA-1, SHA-256, and NONE that accepts everything) that reads a byte stream to its end.
//
// Digests are lower-case hexadecimal. Validate compares without regard to letter case; MD5
// also trims white space around both texts. Errors are plain errors: "Checksum validation
// failed" (MD5 mismatch), ErrChecksumInvalid (SHA-1/SHA-256 mismatch, after a Trace line
// through the registry's process logger, log::Get()),
// "Checksum cannot be Calculated from downloaded component, Err : <cause>" (read failure),
// ErrUnsupportedChecksumType (GetService of an unknown Type).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qrp::checksum {

struct Type {
  int order = 0;
  std::string Name;
  std::string value; // the JSON form: the name in double quotes
  bool operator==(const Type&) const = default;
};

inline const Type None{1, "NONE", "\"NONE\""};
inline const Type MD5{2, "MD5", "\"MD5\""};
inline const Type SHA1{3, "SHA1", "\"SHA1\""};
inline const Type SHA256{4, "SHA256", "\"SHA256\""};

// The JSON text of a Type: its value.
[[nodiscard]] std::string MarshalJSON(const Type& t);
// Reads a Type from raw JSON text: trimmed and upper-cased, "\"MD5\"", "\"SHA1\"" or
// "\"SHA256\""; anything else is NONE. Never fails.
[[nodiscard]] Type UnmarshalJSON(std::string_view raw);
void to_json(nlohmann::json& j, const Type& t);
void from_json(const nlohmann::json& j, Type& t);

inline const ErrorPtr ErrChecksumInvalid = NewError("ErrChecksumInvalid");
inline const ErrorPtr ErrUnsupportedChecksumType = NewError("ErrUnsupportedChecksumType");
inline const ErrorPtr ErrChecksumValidationFailed = NewError("Checksum validation failed");

// A source of bytes read to its end: Read fills up to buf.size() bytes and returns how many,
// 0 at the end.
class Reader {
public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Service {
public:
  virtual ~Service() = default;
  // The digest of everything the reader yields.
  [[nodiscard]] virtual Result<std::string> Calculate(Reader& in) const = 0;
  // Whether the reader's digest matches expected; a mismatch also gives an error.
  [[nodiscard]] virtual std::pair<bool, ErrorPtr> Validate(Reader& in,
                                                           std::string_view expected) const = 0;
};

// The service of a Type (all three fields must match one of the four values), or
// ErrUnsupportedChecksumType. The services are stateless and live for the whole process.
[[nodiscard]] Result<const Service*> GetService(const Type& t);

} // namespace qrp::checksum
