/*
 * Draws 16 random bytes, overwrites the six version and variant bits, and writes them as hex.
 */
#include "base/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

namespace qrp {

Result<std::string> NewRandomUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Stays as the reason when OpenSSL's error queue is empty.
    char reason[256] = "no random bytes available";
    if (const unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    return Fail(NewError(std::string("uuid: random source failed: ") + reason));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

} // namespace qrp
