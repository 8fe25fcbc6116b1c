/*
 * Gives raw OpenSSL keys shared ownership and turns queued OpenSSL errors into one error text.
 */
#include "crypto/ossl.h"

#include <openssl/err.h>

namespace qrp::crypto {

PKeyPtr AdoptPKey(EVP_PKEY* pkey) {
  return PKeyPtr(pkey, EVP_PKEY_free);
}

ErrorPtr OpenSSLError(const std::string& what) {
  std::string text = what;
  bool first = true;
  // Each call removes the oldest entry, giving "what: first; second".
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return NewError(std::move(text));
}

} // namespace qrp::crypto
