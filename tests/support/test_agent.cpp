/*
 * Plays the agent's side of credential encryption: it makes an RSA key and a password, writes the
 * encrypted private key into a JSON config file and the password into a second file, and encrypts
 * texts that the key's holder can read. The constructor does all the set-up, after which Encrypt()
 * only needs the key. The static helpers can also be used alone with other keys. OpenSSL failures
 * fail the running test and give an empty result rather than throw.
 */
#include "support/test_agent.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace qrp::testing {
namespace {

std::string opensslErrors() {
  std::string text;
  // Each call takes one entry off the thread's error queue, so the queue is empty afterwards and
  // old errors do not turn up in a later message.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += buf;
    text += "; ";
  }
  return text;
}

std::string randomPassword() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // The 1 taken off leaves out the terminating zero, so the index runs over the 62 letters and
    // digits.
    out += alphabet[rd() % (sizeof alphabet - 1)];
  }
  return out;
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

} // namespace

TestAgent::TestAgent() : TestAgent(TestAgentOptions{}) {}

TestAgent::TestAgent(TestAgentOptions options) : options_(std::move(options)) {
  if (options_.dir.empty()) {
    // Made only when no folder was given, so a caller's own folder is not removed with the agent.
    ownDir_.emplace();
    dir_ = ownDir_->Path();
  } else {
    dir_ = options_.dir;
  }
  if (options_.password.empty()) {
    // Stored back into the options, so the key and the password file below use the same one.
    options_.password = randomPassword();
  }
  configPath_ = (std::filesystem::path(dir_) / options_.configFileName).string();
  passwordFilePath_ = (std::filesystem::path(dir_) / options_.passwordFileName).string();

  key_ = NewKey(options_.bits);
  // NewKey has already failed the test; neither file is written.
  if (!key_) {
    return;
  }
  privateKeyPem_ = LegacyEncryptedPem(key_.get(), options_.cipher, options_.password);
  writeFile(configPath_, nlohmann::json{{"PrivateKey", privateKeyPem_}}.dump());
  // The line feed is not part of the password the key was encrypted with, so a reader has to strip
  // it.
  writeFile(passwordFilePath_, options_.password + "\n");
}

TestAgent::~TestAgent() = default;

std::string TestAgent::Encrypt(std::string_view plaintext) const {
  return Base64(EncryptBlocks(key_.get(), plaintext));
}

std::shared_ptr<EVP_PKEY> TestAgent::NewKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) {
    ADD_FAILURE() << "RSA key generation failed: " << opensslErrors();
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::string TestAgent::EncryptBlocks(EVP_PKEY* key, std::string_view plaintext) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  // Both the OAEP digest and the MGF1 digest are set to SHA-256; decryption works only with the
  // same pair.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) <= 0) {
    ADD_FAILURE() << "OAEP setup failed: " << opensslErrors();
    return {};
  }
  const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  const std::size_t sha256Size = 32;
  // OAEP spends two digests and two bytes of each block. A 2048-bit key has k = 256, which leaves
  // 256 - 64 - 2 = 190 bytes of text per block.
  const std::size_t piece = k - 2 * sha256Size - 2;
  std::string out;
  std::size_t pos = 0;
  // The body runs at least once, so an empty text still gives one block. With a 2048-bit key, 400
  // bytes are cut into 190, 190 and 20 and give 3 * 256 = 768 bytes.
  do {
    const std::string_view chunk = plaintext.substr(pos, piece);
    std::string block(k, '\0');
    // Holds the room in block on the way in and the number of bytes written on the way out.
    std::size_t len = block.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                         reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()) <= 0) {
      ADD_FAILURE() << "OAEP encryption failed: " << opensslErrors();
      return {};
    }
    out.append(block.data(), len);
    pos += chunk.size();
  } while (pos < plaintext.size());
  return out;
}

std::string TestAgent::EncryptBlocksToPem(std::string_view publicPem, std::string_view plaintext) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())), BIO_free);
  EVP_PKEY* key = nullptr;
  // The label tells the two encodings apart: PKCS#1 holds the bare RSA key, while
  // PEM_read_bio_PUBKEY in the other branch expects the general public key structure.
  if (publicPem.find("RSA PUBLIC KEY") != std::string_view::npos) {
    // PKCS#1: read through the decoder so that no deprecated RSA_* call is needed.
    const unsigned char* p = nullptr;
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      // d2i_PublicKey moves the pointer it is given, so a copy is passed and data can still be
      // freed.
      p = data;
      key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  } else {
    key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  }
  if (key == nullptr) {
    ADD_FAILURE() << "cannot read public key PEM: " << opensslErrors();
    return {};
  }
  // A failure inside comes back as an empty string, so the key is freed on that path too.
  std::string out = EncryptBlocks(key, plaintext);
  EVP_PKEY_free(key);
  return out;
}

std::string TestAgent::LegacyEncryptedPem(EVP_PKEY* key, const std::string& cipherName,
                                          std::string_view password) {
  // Single DES is only in the legacy provider; keep the default provider beside it. The
  // provider is unloaded at exit, before OpenSSL's own clean-up, so leak checkers stay quiet.
  struct Legacy {
    // The last argument keeps the default provider available as a fallback. If the legacy one
    // cannot be loaded the pointer is null, and ciphers of the default provider still work.
    OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ~Legacy() {
      if (provider != nullptr)
        OSSL_PROVIDER_unload(provider);
    }
  };
  // Exit handlers run in reverse order of registration. Initialising OpenSSL before the static
  // object is built therefore makes its clean-up run after the provider is unloaded.
  OPENSSL_init_crypto(0, nullptr);
  // Static, so the provider is loaded once per process, on the first call.
  static const Legacy legacy;
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(cipherName.c_str());
  // The bytes under the "RSA PRIVATE KEY" label are a PKCS#8 structure, encrypted in the
  // traditional PEM way with the cipher named in the header lines.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // A string's data() is not null even when empty, unlike a string_view's; a null password would
  // make OpenSSL ask for one through its callback.
  std::string pw(password);
  if (cipher == nullptr || !p8 || !bio ||
      PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(i2d_PKCS8_PRIV_KEY_INFO), "RSA PRIVATE KEY",
                         bio.get(), p8.get(), cipher,
                         reinterpret_cast<const unsigned char*>(pw.data()),
                         static_cast<int>(pw.size()), nullptr, nullptr) != 1) {
    ADD_FAILURE() << "legacy PEM writing with " << cipherName << " failed: " << opensslErrors();
    return {};
  }
  char* data = nullptr;
  // The memory belongs to the BIO, so it is copied before bio goes out of scope.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string TestAgent::Base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the zero that EVP_EncodeBlock adds:
  // 4 bytes need 4 * 2 + 1 = 9. The returned count, 8, leaves the zero out, and resize cuts it
  // off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

} // namespace qrp::testing
