#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/manager.h"
#include "crypto/pem_key.h"
#include "crypto_test_util.h"
#include "support/error_matchers.h"
#include "support/test_agent.h"

namespace qrp::crypto {
namespace {

using ::qrp::testing::IsOk;
using qrp::testing::TestAgent;
using testutil::ExpectServiceError;
using testutil::SharedKey;

constexpr const char* Password = "0123456789abcdef";
constexpr const char* DecodeMsg = "failed to decode PEM block containing private key";
constexpr const char* DecryptMsg = "failed to decrypt PEM block containing private key";
constexpr const char* ParseMsg = "failed to parse private key from PEM block";

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

TEST(PemKeyTest, ReadsEveryLegacyCipher) {
  for (const char* cipher :
       {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"}) {
    SCOPED_TRACE(cipher);
    const std::string pem = TestAgent::LegacyEncryptedPem(SharedKey(), cipher, Password);
    ASSERT_NE(pem.find(std::string("DEK-Info: ") + cipher + ","), std::string::npos) << pem;
    auto key = getPrivateKeyFromPEM(pem, Password);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(EVP_PKEY_eq(key->get(), SharedKey()), 1);
  }
}

TEST(PemKeyTest, ManagerFromPemDecrypts) {
  const std::string pem = TestAgent::LegacyEncryptedPem(SharedKey(), "AES-256-CBC", Password);
  auto m = NewManagerFromPEM("some preamble\n" + pem, Password);
  ASSERT_THAT(m, IsOk());
  auto plain = m->Decrypt(TestAgent::EncryptBlocks(SharedKey(), "task"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "task");

  auto bad = NewManagerFromPEM("", Password);
  ASSERT_FALSE(bad);
  auto cause =
      ExpectServiceError(bad.error(), "CryptoManagerError", "failed to get private key from PEM");
  ExpectServiceError(cause, "CryptoManagerError", DecodeMsg);
}

std::string pkcs8Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

TEST(PemKeyTest, EachStageFailsWithItsOwnMessage) {
  const std::string good = TestAgent::LegacyEncryptedPem(SharedKey(), "AES-128-CBC", Password);
  const auto dek = good.find("DEK-Info: AES-128-CBC,");
  ASSERT_NE(dek, std::string::npos);
  const std::string iv = good.substr(dek + 22, 32);

  // The same key as PKCS#1 under legacy encryption: decrypts, but is not PKCS#8.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), SharedKey(), EVP_aes_128_cbc(),
                                                 (unsigned char*)Password, 16, nullptr, nullptr),
            1);
  char* data = nullptr;
  const std::string pkcs1(data, static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data)));
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  const std::string ecPem = TestAgent::LegacyEncryptedPem(ec, "AES-128-CBC", Password);
  EVP_PKEY_free(ec);

  struct Case {
    const char* name;
    std::string pem;
    std::string password;
    const char* message;
  };
  const Case cases[] = {
      {"empty text", "", Password, DecodeMsg},
      {"no block", "just text\n", Password, DecodeMsg},
      {"other label",
       replaced(replaced(good, "BEGIN RSA PRIVATE", "BEGIN PRIVATE"), "END RSA PRIVATE",
                "END PRIVATE"),
       Password, DecodeMsg},
      {"text after the end line", good + "x", Password, DecodeMsg},
      {"blank line after the end line", good + "\n", Password, DecodeMsg},
      {"a second block", good + good, Password, DecodeMsg},
      {"no DEK-Info header", replaced(good, "DEK-Info", "DEK-Inf0"), Password, DecryptMsg},
      {"unencrypted block",
       replaced(replaced(pkcs8Pem(SharedKey()), "BEGIN PRIVATE", "BEGIN RSA PRIVATE"),
                "END PRIVATE", "END RSA PRIVATE"),
       Password, DecryptMsg},
      {"unknown cipher", replaced(good, "AES-128-CBC", "AES-128-CFB"), Password, DecryptMsg},
      {"cipher outside the five", replaced(good, "AES-128-CBC", "CAMELLIA-128-CBC"), Password,
       DecryptMsg},
      {"IV too short", replaced(good, iv, iv.substr(0, 30)), Password, DecryptMsg},
      {"IV not hexadecimal", replaced(good, iv, "zz" + iv.substr(2)), Password, DecryptMsg},
      {"wrong password", good, "fedcba9876543210", DecryptMsg},
      {"PKCS#1 inside", pkcs1, Password, ParseMsg},
      {"not an RSA key", ecPem, Password, ParseMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = getPrivateKeyFromPEM(c.pem, c.password);
    ASSERT_FALSE(key);
    auto cause = ExpectServiceError(key.error(), "CryptoManagerError", c.message);
    ASSERT_TRUE(cause);
    if (std::string(c.message) == DecodeMsg) {
      EXPECT_EQ(cause->Text(), DecodeMsg);
    }
    EXPECT_EQ(key.error()->Text().find(c.password), std::string::npos);
  }
}

TEST(PemKeyTest, HeaderOrderAndCarriageReturnsAreAccepted) {
  const std::string good = TestAgent::LegacyEncryptedPem(SharedKey(), "DES-EDE3-CBC", Password);
  // DEK-Info before Proc-Type, and no Proc-Type at all.
  const auto procEnd = good.find('\n', good.find("Proc-Type")) + 1;
  const auto dekEnd = good.find('\n', procEnd) + 1;
  const std::string proc = good.substr(good.find("Proc-Type"), procEnd - good.find("Proc-Type"));
  const std::string dek = good.substr(procEnd, dekEnd - procEnd);
  std::string swapped = replaced(good, proc + dek, dek + proc);
  std::string noProc = replaced(good, proc, "");
  std::string crlf;
  for (char ch : good) {
    if (ch == '\n')
      crlf += '\r';
    crlf += ch;
  }
  for (const auto& pem : {swapped, noProc, crlf}) {
    auto key = getPrivateKeyFromPEM(pem, Password);
    ASSERT_THAT(key, IsOk()) << pem;
    EXPECT_EQ(EVP_PKEY_eq(key->get(), SharedKey()), 1);
  }
}

// A key file re-wrapped by another tool carries the same key: Base64 lines of any width, with
// or without the blank line after the headers, with trailing blanks.
TEST(PemKeyTest, AnyLineWidthAndAMissingBlankLineAreAccepted) {
  const std::string good = TestAgent::LegacyEncryptedPem(SharedKey(), "AES-256-CBC", Password);
  const auto blank = good.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  const auto bodyStart = blank + 2;
  const auto endLine = good.find("-----END");
  std::string base64;
  for (char c : good.substr(bodyStart, endLine - bodyStart)) {
    if (c != '\n') {
      base64 += c;
    }
  }
  ASSERT_GT(base64.size(), 1000u);
  const auto wrapped = [&](std::size_t width, bool blankLine, std::string_view lineEnd) {
    std::string out = good.substr(0, bodyStart - (blankLine ? 0 : 1));
    for (std::size_t i = 0; i < base64.size(); i += width) {
      out.append(base64, i, width).append(lineEnd);
    }
    return out + good.substr(endLine);
  };
  const struct {
    const char* name;
    std::string pem;
  } cases[] = {
      {"76 columns", wrapped(76, true, "\n")},
      {"one line", wrapped(base64.size(), true, "\n")},
      {"no blank line", wrapped(64, false, "\n")},
      {"40 columns, no blank line, trailing blanks", wrapped(40, false, "  \n")},
      {"preamble, 65 columns", "preamble: not a header\n" + wrapped(65, true, "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = getPrivateKeyFromPEM(c.pem, Password);
    ASSERT_THAT(key, IsOk()) << c.pem;
    EXPECT_EQ(EVP_PKEY_eq(key->get(), SharedKey()), 1);
  }
  // What follows the block is still checked on the original text.
  auto trailing = getPrivateKeyFromPEM(wrapped(76, false, "\n") + "x", Password);
  ASSERT_FALSE(trailing);
  ExpectServiceError(trailing.error(), "CryptoManagerError", DecodeMsg);
}

} // namespace
} // namespace qrp::crypto
