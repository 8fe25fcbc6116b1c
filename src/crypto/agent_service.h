// The agent service: decrypts the task that the host agent encrypted with its public key.
// It holds one Encryptor, in the program a crypto::Manager over the agent's private key read
// from the agent core configuration file.
//
// Failures are ServiceErrors "AgentServiceError": "failed to decode base64" (Decrypt),
// "failed to read agent core private key" and "failed to create encryptor manager"
// (NewDefaultService); the encryptor's own errors pass through unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::agent {

// What the service needs of a key holder.
class Encryptor {
public:
  virtual ~Encryptor() = default;
  [[nodiscard]] virtual Result<std::string> Decrypt(std::string_view ciphertext) const = 0;
};

class Service {
public:
  explicit Service(std::shared_ptr<const Encryptor> encryptor) : encryptor_(std::move(encryptor)) {}

  // Decodes the Base64 task text (line breaks skipped) and decrypts the bytes. The text is
  // taken over and decoded where it lies: a task can be tens of megabytes.
  [[nodiscard]] Result<std::string> Decrypt(std::string encryptedTask) const;

private:
  std::shared_ptr<const Encryptor> encryptor_;
};

[[nodiscard]] Service NewService(std::shared_ptr<const Encryptor> encryptor);

// Reads the agent's key from the agent core configuration file at configPath, with the
// password held in the file at keyPasswordFile. A file that cannot be read or decoded is
// logged ("Unable to Parse Data") and fails with "failed to read agent core private key".
[[nodiscard]] Result<Service> NewDefaultService(const std::string& configPath,
                                                const std::string& keyPasswordFile);

} // namespace qrp::agent
