/*
 * Puts one RSA private key to use: exports its public half, reports its modulus length and
 * decrypts with it. The key comes from the caller, from encrypted PEM text or from a fresh
 * generation. Decrypt only chooses between one block and pieces; handler does the cutting and
 * joining, and decryptOAEP the RSA step.
 */
#include "crypto/manager.h"

#include <openssl/encoder.h>
#include <openssl/err.h>

#include "crypto/oaep.h"
#include "crypto/pem_key.h"
#include "crypto/run_key.h"

namespace qrp::crypto {
namespace {

constexpr const char* Code = "CryptoManagerError";

// Twice the SHA-256 digest size plus two: the smallest modulus that OAEP-SHA-256 can use.
constexpr std::size_t MinOAEPKeySize = 2 * 32 + 2;

using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OsslDeleter<OSSL_ENCODER_CTX_free>>;

} // namespace

std::string Manager::GetRSAPublicPem() const {
  // "type-specific" is PKCS#1 for RSA, which the PEM encoder labels "RSA PUBLIC KEY".
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(privateKey_.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                  "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    // Drops the queued reasons, so that a later OpenSSLError on this thread does not report them
    // as its own.
    ERR_clear_error();
    return {};
  }
  std::string pem(reinterpret_cast<const char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

std::size_t Manager::KeySize() const {
  const int size = EVP_PKEY_get_size(privateKey_.get());
  // A negative size cast straight to size_t would become a huge piece length, so it turns into 0.
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

Result<std::string> Manager::Decrypt(std::string_view ciphertext) const {
  const std::size_t k = KeySize();
  // For a 2048-bit key k is 256: 256 bytes stay one block, while 257 are cut into 256 and 1.
  const bool cut = ciphertext.size() > k || k < MinOAEPKeySize;
  EVP_PKEY* key = privateKey_.get();
  // The lambda holds a bare key pointer and may run on several threads; handler joins them before
  // it returns, so privateKey_ outlasts every use.
  return handler(
      ciphertext, cut,
      [key](std::string_view piece, std::span<char> out) -> Result<std::size_t> {
        auto length = decryptOAEP(key, piece, out);
        if (!length) {
          return Fail(NewServiceError(Code, "failed to decrypt with OAEP", length.error()));
        }
        return length;
      },
      k);
}

Manager NewManager(PKeyPtr privateKey) {
  return Manager(std::move(privateKey));
}

Result<Manager> NewManagerFromPEM(std::string_view pem, std::string_view password) {
  auto key = getPrivateKeyFromPEM(pem, password);
  if (!key) {
    return Fail(NewServiceError(Code, "failed to get private key from PEM", key.error()));
  }
  return Manager(std::move(*key));
}

Result<Manager> NewDefaultManager(const std::stop_token& stop) {
  auto key = GenerateRSAKey(RunKeyBits, stop);
  if (!key) {
    return Fail(NewServiceError(Code, "failed to generate rsa key", key.error()));
  }
  return Manager(std::move(*key));
}

} // namespace qrp::crypto
