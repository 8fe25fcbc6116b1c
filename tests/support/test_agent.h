// qrp::testing::TestAgent: stands in for the host agent that starts the plugin.
//
// It makes an RSA key pair, writes the agent core configuration file {"PrivateKey": "<PEM>"}
// with the private key as the agent stores it (an "RSA PRIVATE KEY" block in OpenSSL's legacy
// encryption, DEK-Info header, around PKCS#8) and the key's password in a file beside it, and
// encrypts tasks the way the agent does: RSAES-OAEP with SHA-256 under its public key, in
// plaintext pieces of k - 66 bytes (190 for 2048 bits), the blocks joined and Base64-encoded.
//
//   TestAgent agent;                          // writes into its own temporary folder
//   cfg.AgentPath.ConfigPath = agent.ConfigPath();
//   cfg.AgentPath.KeyPasswordFile = agent.PasswordFilePath();
//   std::string task = agent.Encrypt(R"({"executionId": "..."})");
//
// Everything is built with OpenSSL directly, independently of the plugin's crypto module.
// Failures fail the running test (GoogleTest assertions); nothing throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "support/temp_dir.h"

namespace qrp::testing {

struct TestAgentOptions {
  std::string dir = {};               // folder to write into; empty: an own TempDir
  std::string cipher = "AES-256-CBC"; // DES-CBC, DES-EDE3-CBC, AES-128/192/256-CBC
  std::string password = {};          // empty: 16 random letters and digits
  int bits = 2048;
  std::string configFileName = "quorvane_agent_core_cfg.json";
  std::string passwordFileName = "agent_key_password";
};

class TestAgent {
public:
  TestAgent();
  explicit TestAgent(TestAgentOptions options);
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] const std::string& ConfigPath() const { return configPath_; }
  [[nodiscard]] const std::string& PasswordFilePath() const { return passwordFilePath_; }
  [[nodiscard]] const std::string& Password() const { return options_.password; }
  // The encrypted key PEM as written into the configuration.
  [[nodiscard]] const std::string& PrivateKeyPem() const { return privateKeyPem_; }
  [[nodiscard]] EVP_PKEY* Key() const { return key_.get(); }

  // The task text the agent sends: Base64 of the OAEP blocks of plaintext.
  [[nodiscard]] std::string Encrypt(std::string_view plaintext) const;

  // --- Building blocks, also for other senders (a bot writing "meta.crypt", for one). ---

  // A fresh RSA key (e = 65537).
  [[nodiscard]] static std::shared_ptr<EVP_PKEY> NewKey(int bits = 2048);
  // OAEP-SHA-256 blocks of plaintext under key's public half, joined (raw bytes). An empty
  // plaintext gives one block.
  [[nodiscard]] static std::string EncryptBlocks(EVP_PKEY* key, std::string_view plaintext);
  // The same under a public key given as PEM ("RSA PUBLIC KEY" or "PUBLIC KEY").
  [[nodiscard]] static std::string EncryptBlocksToPem(std::string_view publicPem,
                                                      std::string_view plaintext);
  // key as PKCS#8 in an "RSA PRIVATE KEY" block with legacy PEM encryption.
  [[nodiscard]] static std::string LegacyEncryptedPem(EVP_PKEY* key, const std::string& cipher,
                                                      std::string_view password);
  // Standard Base64 in one line.
  [[nodiscard]] static std::string Base64(std::string_view bytes);

private:
  TestAgentOptions options_;
  std::optional<TempDir> ownDir_;
  std::string dir_, configPath_, passwordFilePath_, privateKeyPem_;
  std::shared_ptr<EVP_PKEY> key_;
};

} // namespace qrp::testing
