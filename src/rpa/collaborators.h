// What the execution pipeline needs of its neighbours, one small interface per role. The
// dispatcher's adapters connect them to the run key, the environment manager and the command
// executor; tests use fakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/folder.h"
#include "task/execution_result.h"

namespace qrp::rpa {

// The run key: the bot encrypts its manifest with the public half.
class Encryptor {
public:
  virtual ~Encryptor() = default;
  [[nodiscard]] virtual Result<std::string> Decrypt(std::string_view ciphertext) const = 0;
  [[nodiscard]] virtual std::string GetRSAPublicPem() const = 0;
};

// The environment manager's bot run in the run's work folder `work`, which the bot is started
// in by its handle; the run closes that handle once the bot has started. `details` receives the
// captured console output and may outlive the caller's interest in it: after a time-out the run
// goes on writing it, so it is shared.
class Conda {
public:
  virtual ~Conda() = default;
  [[nodiscard]] virtual ErrorPtr Execute(const Context& ctx, const std::string& transaction,
                                         files::Folder work, const std::string& executionContext,
                                         const std::shared_ptr<task::ExecutionDetails>& details,
                                         const std::vector<std::string>& args) = 0;
};

// The session user's profile folder, for user-context output directories.
class CommandExecutor {
public:
  virtual ~CommandExecutor() = default;
  [[nodiscard]] virtual Result<std::string> GetHomeDir(const Context& ctx) = 0;
};

} // namespace qrp::rpa
