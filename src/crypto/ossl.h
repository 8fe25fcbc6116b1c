// Owning handles for the OpenSSL objects this module uses, and the conversion of OpenSSL's
// thread-local error queue into an Error. Nothing here fails on its own.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "base/error.h"

namespace qrp::crypto {

template <auto Free> struct OsslDeleter {
  template <class T> void operator()(T* p) const { Free(p); }
};

using PKeyPtr = std::shared_ptr<EVP_PKEY>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO_free_all>>;

// Takes ownership of pkey (nullptr stays empty).
[[nodiscard]] PKeyPtr AdoptPKey(EVP_PKEY* pkey);

// An error whose text is `what`, followed by ": " and OpenSSL's queued reasons when there are
// any. The queue is emptied, so a later failure does not report stale reasons.
[[nodiscard]] ErrorPtr OpenSSLError(const std::string& what);

} // namespace qrp::crypto
