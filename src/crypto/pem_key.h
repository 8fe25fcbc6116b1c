// Reading the agent's private key: the text holds exactly one PEM block labelled
// "RSA PRIVATE KEY" (text before it is skipped, nothing may follow its end line but that
// line's own line break), encrypted in the legacy OpenSSL way ("DEK-Info" header naming
// DES-CBC, DES-EDE3-CBC or AES-128/192/256-CBC and the IV; key from EVP_BytesToKey with MD5,
// one round, the IV's first 8 bytes as salt), around an unencrypted PKCS#8 PrivateKeyInfo
// that must hold an RSA key. The Base64 lines may have any width and the blank line after the
// headers may be missing, as PEM readers commonly allow.
//
// Each stage fails with its own "CryptoManagerError": "failed to decode PEM block containing
// private key", "failed to decrypt PEM block containing private key" (a wrong password shows
// up here, as bad padding), "failed to parse private key from PEM block" (also for a key that
// is not RSA). The password is never part of an error text.
#pragma once

#include <string_view>

#include "base/error.h"
#include "crypto/ossl.h"

namespace qrp::crypto {

[[nodiscard]] Result<PKeyPtr> getPrivateKeyFromPEM(std::string_view pem, std::string_view password);

} // namespace qrp::crypto
