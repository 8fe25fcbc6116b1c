/*
 * Builds a decrypting service from the agent's files and runs tasks through it. NewDefaultService
 * reads the key text, then the password, and joins them into a crypto::Manager, which
 * ManagerEncryptor adapts to the Encryptor interface. Service::Decrypt undoes the Base64 and hands
 * the bytes to that encryptor.
 */
#include "crypto/agent_service.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/transaction.h"
#include "crypto/agent_config.h"
#include "crypto/manager.h"
#include "log/log.h"

namespace qrp::agent {
namespace {

constexpr const char* Code = "AgentServiceError";

class ManagerEncryptor final : public Encryptor {
public:
  explicit ManagerEncryptor(crypto::Manager manager) : manager_(std::move(manager)) {}
  Result<std::string> Decrypt(std::string_view ciphertext) const override {
    return manager_.Decrypt(ciphertext);
  }

private:
  crypto::Manager manager_;
};

// Wipes a secret text when it goes out of scope.
struct Wipe {
  // A reference, so the string must outlive this object; data and size are taken at destruction,
  // not at construction.
  std::string& secret;
  ~Wipe() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

// Shared by both file reads, so a bad password file also reports the private key message; only the
// wrapped cause tells them apart.
ErrorPtr readFailure(const ErrorPtr& err) {
  log::PluginLog().Error(CurrentTransaction(), "Unable to Parse Data",
                         "Error while reading agent config: %v", err);
  return NewServiceError(Code, "failed to read agent core private key", err);
}

} // namespace

Result<std::string> Service::Decrypt(std::string encryptedTask) const {
  if (ErrorPtr err = Base64DecodeInPlace(encryptedTask)) {
    return Fail(NewServiceError(Code, "failed to decode base64", err));
  }
  // The string now holds the decoded bytes and lives until this call returns, as does the view
  // passed on.
  return encryptor_->Decrypt(encryptedTask);
}

Service NewService(std::shared_ptr<const Encryptor> encryptor) {
  return Service(std::move(encryptor));
}

Result<Service> NewDefaultService(const std::string& configPath,
                                  const std::string& keyPasswordFile) {
  auto privateKey = readAgentCoreConfig(configPath);
  if (!privateKey) {
    return Fail(readFailure(privateKey.error()));
  }
  auto password = readKeyPassword(keyPasswordFile);
  if (!password) {
    return Fail(readFailure(password.error()));
  }
  // Declared after password and so destroyed before it: the buffer is wiped while it still exists,
  // on the failure return too.
  Wipe wipe{*password};
  auto manager = crypto::NewManagerFromPEM(*privateKey, *password);
  if (!manager) {
    return Fail(NewServiceError(Code, "failed to create encryptor manager", manager.error()));
  }
  return Service(std::make_shared<ManagerEncryptor>(std::move(*manager)));
}

} // namespace qrp::agent
