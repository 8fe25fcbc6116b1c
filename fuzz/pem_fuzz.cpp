// libFuzzer target: reading any text as the agent's encrypted key PEM must never crash, and a
// key that is accepted must be an RSA key; a refusal is always a "CryptoManagerError".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/evp.h>

#include "crypto/pem_key.h"
#include "require.h"

using qrp::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = qrp::crypto::getPrivateKeyFromPEM(text, "0123456789abcdef");
  if (key) {
    Require(EVP_PKEY_get_base_id(key->get()) == EVP_PKEY_RSA);
  } else {
    auto se = qrp::AsError<qrp::ServiceError>(key.error());
    Require(se && se->ErrorCode() == "CryptoManagerError");
  }
  return 0;
}
