#include <algorithm>
#include <array>
#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "crypto/manager.h"
#include "crypto/oaep.h"
#include "crypto/run_key.h"
#include "crypto_test_util.h"
#include "support/error_matchers.h"
#include "support/test_agent.h"

namespace qrp::crypto {
namespace {

using ::qrp::testing::IsOk;
using qrp::testing::TestAgent;
using testutil::ExpectServiceError;
using testutil::Ref;
using testutil::SharedKey;

std::string textOfSize(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

// One OAEP block per plaintext, joined.
std::string blocks(EVP_PKEY* key, std::initializer_list<std::string_view> plaintexts) {
  std::string out;
  for (auto p : plaintexts) {
    out += TestAgent::EncryptBlocks(key, p);
  }
  return out;
}

TEST(ManagerDecryptTest, PieceRule) {
  const Manager m = NewManager(Ref(SharedKey()));
  ASSERT_EQ(m.KeySize(), 256u);
  const std::string a = textOfSize(190), b = "second piece";

  struct Case {
    const char* name;
    std::string ciphertext;
    std::optional<std::string> plaintext; // nullopt: "failed to decrypt with OAEP"
  };
  const std::string two = blocks(SharedKey(), {a, b});
  const Case cases[] = {
      {"exactly k bytes is one block", blocks(SharedKey(), {b}), b},
      {"2k bytes are two blocks, joined in order", two, a + b},
      {"long text in 190-byte pieces", TestAgent::EncryptBlocks(SharedKey(), textOfSize(5000)),
       textOfSize(5000)},
      {"2k + 1 bytes: the one-byte last piece fails", two + "x", std::nullopt},
      {"empty ciphertext fails", "", std::nullopt},
      {"shorter than k fails", two.substr(0, 255), std::nullopt},
      {"a damaged middle block fails the whole text",
       [&] {
         std::string c = blocks(SharedKey(), {a, a, b});
         c[256 + 10] ^= 1;
         return c;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.Decrypt(c.ciphertext);
    if (c.plaintext) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, *c.plaintext);
    } else {
      ASSERT_FALSE(r);
      ExpectServiceError(r.error(), "CryptoManagerError", "failed to decrypt with OAEP");
    }
  }
}

TEST(ManagerDecryptTest, SmallModulusAlwaysCuts) {
  // A 512-bit modulus (64 bytes) is below OAEP-SHA-256's minimum, so the text is cut even when
  // short: an empty text is an empty plaintext, anything else fails piece by piece.
  const Manager m = NewManager(TestAgent::NewKey(512));
  ASSERT_EQ(m.KeySize(), 64u);
  auto empty = m.Decrypt("");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, "");
  auto r = m.Decrypt(std::string(64, 'x'));
  ASSERT_FALSE(r);
  ExpectServiceError(r.error(), "CryptoManagerError", "failed to decrypt with OAEP");
}

TEST(HandlerTest, KeepsOrderAndReportsTheFirstFailingPiece) {
  // 3-byte pieces of 300 pieces, decrypted by an echo step; with failures, the lowest failing
  // index decides whatever order the threads finish in.
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += std::to_string(100 + i);
  }
  std::atomic<int> calls{0};
  const PieceDecryptor echo = [&](std::string_view piece, std::span<char> out) -> Result<size_t> {
    ++calls;
    return static_cast<size_t>(std::ranges::copy(piece, out.begin()).out - out.begin());
  };
  auto r = handler(text, true, echo, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text);
  EXPECT_EQ(calls.load(), 300);

  const ErrorPtr failAt[] = {NewError("piece 120"), NewError("piece 250")};
  const PieceDecryptor failing = [&](std::string_view piece, std::span<char> out) {
    if (piece == "220")
      return Result<size_t>(Fail(failAt[0]));
    if (piece == "350")
      return Result<size_t>(Fail(failAt[1]));
    return echo(piece, out);
  };
  for (int round = 0; round < 20; ++round) {
    auto f = handler(text, true, failing, 3);
    ASSERT_FALSE(f);
    ASSERT_EQ(f.error(), failAt[0]);
  }

  EXPECT_EQ(handler("", true, echo, 3).value(), "");
  EXPECT_EQ(handler("abcdefg", true, echo, 3).value(), "abcdefg"); // short last piece
  EXPECT_EQ(handler("abcdefg", false, echo, 3).value(), "abcdefg");

  // Plaintexts shorter than their piece are joined without gaps.
  const PieceDecryptor firstByteOnly = [](std::string_view piece, std::span<char> out) {
    out[0] = piece[0];
    return Result<size_t>(piece.size() == 3 ? 1 : 0);
  };
  EXPECT_EQ(handler("abcdefgh", true, firstByteOnly, 3).value(), "ad");
}

TEST(RunKeyTest, PublicPemIsPkcs1AndMatchesThePrivateKey) {
  auto m = NewDefaultManager();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(EVP_PKEY_get_bits(m->PrivateKey().get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(m->PrivateKey().get(), OSSL_PKEY_PARAM_RSA_E, &e));
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  const std::string pem = m->GetRSAPublicPem();
  ASSERT_TRUE(pem.starts_with("-----BEGIN RSA PUBLIC KEY-----\n")) << pem;
  ASSERT_TRUE(pem.ends_with("-----END RSA PUBLIC KEY-----\n")) << pem;
  // Body lines of 64 characters, the last one possibly shorter, no headers, no CR.
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < pem.size();) {
    const auto eol = pem.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    lines.push_back(pem.substr(pos, eol - pos));
    pos = eol + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find_first_of(":\r"), std::string::npos);
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
    }
  }

  // The block body is PKCS#1 RSAPublicKey DER of the same key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &len), 1);
  const unsigned char* p = data;
  EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
  EXPECT_EQ(p, data + len);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, m->PrivateKey().get()), 1);
  EVP_PKEY_free(pub);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  // What a bot encrypts under that PEM, the manager reads.
  const std::string manifest = "Result.txt:0cc175b9c0f1b6a831c399e269772661;";
  auto plain = m->Decrypt(TestAgent::EncryptBlocksToPem(pem, manifest));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, manifest);
}

TEST(RunKeyTest, BackgroundGenerationYieldsOneKey) {
  auto gen = StartRunKeyGeneration();
  auto first = gen.Get();
  ASSERT_THAT(first, IsOk());
  auto second = gen.Get();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->PrivateKey(), second->PrivateKey());
  EXPECT_EQ(first->KeySize(), 256u);

  // A handle dropped unused cancels and joins its thread.
  {
    auto unused = StartRunKeyGeneration();
  }
}

TEST(RunKeyTest, StoppedGenerationFailsAsGenerationError) {
  std::stop_source stop;
  stop.request_stop();
  auto key = GenerateRSAKey(RunKeyBits, stop.get_token());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error()->Text(), "key generation cancelled");

  auto m = NewDefaultManager(stop.get_token());
  ASSERT_FALSE(m);
  auto cause = ExpectServiceError(m.error(), "CryptoManagerError", "failed to generate rsa key");
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->Text(), "key generation cancelled");
}

} // namespace
} // namespace qrp::crypto

namespace qrp::crypto {
namespace {

TEST(RunKeyTest, ProcessRunKeyIsStartedOnceAndStaysTheSame) {
  StartProcessRunKeyGeneration();
  StartProcessRunKeyGeneration();
  auto first = ProcessRunKey();
  ASSERT_THAT(first, IsOk());
  auto second = ProcessRunKey();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->PrivateKey(), second->PrivateKey());
  EXPECT_FALSE(first->GetRSAPublicPem().empty());
}

} // namespace
} // namespace qrp::crypto
