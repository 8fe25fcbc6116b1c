// The key manager: one RSA private key, its public half as an "RSA PUBLIC KEY" PEM block, and
// RSAES-OAEP (SHA-256, MGF1-SHA-256, empty label) decryption of ciphertexts of any length, cut
// into pieces of the modulus length. A Manager is immutable and cheap to copy; copies share the
// key, and its operations may run on several threads at once.
//
// Failures are ServiceErrors with the code "CryptoManagerError".
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/ossl.h"

namespace qrp::crypto {

class Manager {
public:
  // privateKey must hold an RSA private key.
  explicit Manager(PKeyPtr privateKey) : privateKey_(std::move(privateKey)) {}

  // The public half: PKCS#1 RSAPublicKey DER in a PEM block labelled "RSA PUBLIC KEY", Base64
  // in 64-character lines, every line ended by a line feed. Empty only if the key cannot be
  // encoded at all, which a valid RSA key never causes.
  [[nodiscard]] std::string GetRSAPublicPem() const;

  // Decrypts a ciphertext longer than the modulus (or any ciphertext for a modulus under 66
  // bytes) piece by piece, the pieces in parallel, and joins the plaintexts in order; the
  // first failing piece decides the error ("failed to decrypt with OAEP") and no plaintext is
  // returned. Anything else is decrypted as one block.
  [[nodiscard]] Result<std::string> Decrypt(std::string_view ciphertext) const;

  // k: the modulus length in bytes.
  [[nodiscard]] std::size_t KeySize() const;
  [[nodiscard]] const PKeyPtr& PrivateKey() const { return privateKey_; }

private:
  PKeyPtr privateKey_;
};

// Wraps a key that is already known to be an RSA private key.
[[nodiscard]] Manager NewManager(PKeyPtr privateKey);

// Reads the agent's key from its legacy-encrypted PEM text (see pem_key.h); fails with
// "failed to get private key from PEM" wrapping the reader's error.
[[nodiscard]] Result<Manager> NewManagerFromPEM(std::string_view pem, std::string_view password);

// A Manager over a freshly generated run key (run_key.h); fails with "failed to generate rsa
// key" wrapping the generator's error. A stop request cancels the generation.
[[nodiscard]] Result<Manager> NewDefaultManager(const std::stop_token& stop = {});

} // namespace qrp::crypto
