// Shared bits of the crypto tests: one agent key per test program (RSA generation is slow) and
// a check of a service error's code, message and cause.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/error.h"
#include "support/test_agent.h"

namespace qrp::crypto::testutil {

// A 2048-bit key made once for the whole test program.
inline EVP_PKEY* SharedKey() {
  static std::shared_ptr<EVP_PKEY> key = qrp::testing::TestAgent::NewKey(2048);
  return key.get();
}

inline std::shared_ptr<EVP_PKEY> Ref(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Asserts that err is a ServiceError with the code and message; returns its cause.
inline ErrorPtr ExpectServiceError(const ErrorPtr& err, const std::string& code,
                                   const std::string& message) {
  auto se = std::dynamic_pointer_cast<const ServiceError>(err);
  EXPECT_TRUE(se) << (err ? err->Text() : "no error");
  if (!se) {
    return nullptr;
  }
  EXPECT_EQ(se->ErrorCode(), code) << se->Text();
  EXPECT_EQ(se->ErrorMessage(), message) << se->Text();
  return se->Cause();
}

} // namespace qrp::crypto::testutil
