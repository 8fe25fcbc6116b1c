// The execute handler: takes the encrypted task from the "Tessarine-Plugin-Task-Input" header
// or the request body, has the agent decrypt it, runs it through the execution pipeline and
// answers with the ExecutionResult JSON: 200 "Success", 400 when the task could not be
// obtained, 500 when the run failed, and 500 as well when the plugin runs out of memory (or a
// library throws) on the way: the agent always reads the record. On failure the error is
// returned with the response, and "scannerErrLogs" starts with the error's text; result files
// left out are named at the end of "scannerErrLogs".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/plugin_config.h"
#include "protocol/message.h"
#include "task/execution_result.h"
#include "task/task_input.h"
#include "web/folder_check.h"

namespace qrp::web {

// Decrypts the task text as it came in the request.
class Agent {
public:
  virtual ~Agent() = default;
  // Takes the text over, so that its memory can be reused or released while decrypting.
  [[nodiscard]] virtual Result<std::string> Decrypt(std::string encryptedTask) const = 0;
};

// Runs one task; `details` is shared with the run, which may go on writing it after a
// time-out.
class BotPipeline {
public:
  virtual ~BotPipeline() = default;
  [[nodiscard]] virtual Result<task::ExecutionOutput>
  Run(const Context& ctx, const std::string& transaction, task::TaskInput& task,
      const std::shared_ptr<task::ExecutionDetails>& details) = 0;
};

// The time elapsed since a point, as duration text ("1.5s"). Replaceable for tests.
extern std::function<std::string(std::chrono::steady_clock::time_point)> elapsedSince;

class RpaHandler {
public:
  // `check` runs once the task is read, before the run; its error fails the run (500).
  // `responseBudget`: what the result files and the console output may take in the answer, as
  // sent (see config::BotRunSettings::MaxResponseSizeInMB).
  RpaHandler(config::BrokerPath cfg, std::shared_ptr<Agent> agent,
             std::shared_ptr<BotPipeline> executor, FolderCheck check = {},
             std::uint64_t responseBudget = UINT64_MAX);

  // The route handler of the execute path.
  [[nodiscard]] std::pair<protocol::Response, ErrorPtr> Execute(protocol::Request& request);

  // Fills task as far as it could be read; the error says why it could not be read whole.
  [[nodiscard]] ErrorPtr getTaskInput(protocol::Request& request, task::TaskInput& task) const;

private:
  [[nodiscard]] std::pair<protocol::Response, ErrorPtr>
  execute(protocol::Request& request, std::chrono::steady_clock::time_point start,
          task::TaskInput& task);

  config::BrokerPath cfg_;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<BotPipeline> executor_;
  FolderCheck check_;
  std::uint64_t responseBudget_;
};

[[nodiscard]] std::shared_ptr<RpaHandler> NewRpaHandler(config::BrokerPath cfg,
                                                        std::shared_ptr<Agent> agent,
                                                        std::shared_ptr<BotPipeline> executor,
                                                        FolderCheck check = {},
                                                        std::uint64_t responseBudget = UINT64_MAX);

// The task text: the header's first value (the body is then left unread), else the whole
// body ("error reading task input <cause>" when it breaks off), else empty text.
[[nodiscard]] Result<std::string> extractTaskInput(protocol::Request& request);

[[nodiscard]] task::ExecutionResult
newSuccessExecutionResult(const task::TaskInput& task, std::chrono::steady_clock::time_point start,
                          task::ExecutionDetails details, task::ExecutionOutput output);
[[nodiscard]] task::ExecutionResult
newFailedExecutionResult(const task::TaskInput& task, std::chrono::steady_clock::time_point start,
                         const ErrorPtr& err, task::ExecutionDetails details);

} // namespace qrp::web
