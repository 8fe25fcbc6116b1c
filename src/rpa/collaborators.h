// What the execution pipeline needs of its neighbours, one small interface per role. The
// dispatcher's adapters connect them to the run key, the environment manager, the command
// executor and the file manager; tests use fakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "task/execution_result.h"

namespace qrp::rpa {

// The run key: the bot encrypts its manifest with the public half.
class Encryptor {
public:
  virtual ~Encryptor() = default;
  [[nodiscard]] virtual Result<std::string> Decrypt(std::string_view ciphertext) const = 0;
  [[nodiscard]] virtual std::string GetRSAPublicPem() const = 0;
};

// The environment manager's bot run. `details` receives the captured console output and may
// outlive the caller's interest in it: after a time-out the run goes on writing it, so it is
// shared.
class Conda {
public:
  virtual ~Conda() = default;
  [[nodiscard]] virtual ErrorPtr Execute(const Context& ctx, const std::string& transaction,
                                         const std::string& workDir,
                                         const std::string& executionContext,
                                         const std::shared_ptr<task::ExecutionDetails>& details,
                                         const std::vector<std::string>& args) = 0;
};

// The session user's profile folder, for user-context output directories.
class CommandExecutor {
public:
  virtual ~CommandExecutor() = default;
  [[nodiscard]] virtual Result<std::string> GetHomeDir(const Context& ctx) = 0;
};

class FileManager {
public:
  virtual ~FileManager() = default;
  [[nodiscard]] virtual Result<std::string> ReadAndBase64DecodeFile(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> ReadAndBase64EncodeFile(const std::string& path) = 0;
  [[nodiscard]] virtual ErrorPtr ValidateMD5Hash(const std::string& path,
                                                 const std::string& expected) = 0;
  [[nodiscard]] virtual ErrorPtr WriteFile(const std::string& dir, const std::string& name,
                                           const std::string& base64Content) = 0;
  // Makes the folder and its missing parents when it does not exist.
  [[nodiscard]] virtual ErrorPtr IsDirectoryExist(const std::string& path) = 0;
};

} // namespace qrp::rpa
