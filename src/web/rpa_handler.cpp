// RpaHandler::Execute and the task extraction; see rpa_handler.h.
#include "web/rpa_handler.h"

#include <exception>
#include <new>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "protocol/headers.h"
#include "protocol/stream.h"
#include "web/status_response.h"

namespace qrp::web {

std::function<std::string(std::chrono::steady_clock::time_point)> elapsedSince =
    [](std::chrono::steady_clock::time_point start) {
      return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start));
    };

RpaHandler::RpaHandler(config::BrokerPath cfg, std::shared_ptr<Agent> agent,
                       std::shared_ptr<BotPipeline> executor, FolderCheck check,
                       std::uint64_t responseBudget)
    : cfg_(std::move(cfg)), agent_(std::move(agent)), executor_(std::move(executor)),
      check_(std::move(check)), responseBudget_(responseBudget) {}

std::shared_ptr<RpaHandler> NewRpaHandler(config::BrokerPath cfg, std::shared_ptr<Agent> agent,
                                          std::shared_ptr<BotPipeline> executor, FolderCheck check,
                                          std::uint64_t responseBudget) {
  return std::make_shared<RpaHandler>(std::move(cfg), std::move(agent), std::move(executor),
                                      std::move(check), responseBudget);
}

Result<std::string> extractTaskInput(protocol::Request& request) {
  if (request.Headers.Has(protocol::HeaderTaskInput)) {
    return request.Headers.GetKeyValue(protocol::HeaderTaskInput);
  }
  if (request.Body) {
    auto body = protocol::ReadAll(*request.Body);
    if (!body) {
      return Fail(Errorf("error reading task input %w", body.error()));
    }
    return std::move(*body);
  }
  return std::string();
}

ErrorPtr RpaHandler::getTaskInput(protocol::Request& request, task::TaskInput& task) const {
  auto text = extractTaskInput(request);
  if (!text) {
    return text.error();
  }
  // The encrypted text is the largest part of the request: it goes with the decryption.
  auto plain = agent_->Decrypt(std::move(*text));
  if (!plain) {
    return plain.error();
  }
  return task::ReadTaskInput(*plain, task);
}

task::ExecutionResult newSuccessExecutionResult(const task::TaskInput& task,
                                                std::chrono::steady_clock::time_point start,
                                                task::ExecutionDetails details,
                                                task::ExecutionOutput output) {
  task::ExecutionResult r;
  r.ExecutionID = task.ExecutionID;
  r.RobotID = task.RobotID;
  r.Status = std::string(task::StatusSuccess);
  r.ExecutionTime = elapsedSince(start);
  r.ExecutionDetails = std::move(details);
  r.ExecutionOutput = std::move(output);
  return r;
}

task::ExecutionResult newFailedExecutionResult(const task::TaskInput& task,
                                               std::chrono::steady_clock::time_point start,
                                               const ErrorPtr& err,
                                               task::ExecutionDetails details) {
  task::ExecutionResult r;
  r.ExecutionID = task.ExecutionID;
  r.RobotID = task.RobotID;
  r.Status = std::string(task::StatusFailed);
  r.ExecutionTime = elapsedSince(start);
  r.ExecutionError = err ? err->Text() : std::string();
  r.ExecutionDetails = std::move(details);
  return r;
}

std::pair<protocol::Response, ErrorPtr> RpaHandler::Execute(protocol::Request& request) {
  const auto start = std::chrono::steady_clock::now();
  task::TaskInput task;
  try {
    return execute(request, start, task);
  } catch (const std::exception& e) {
    // What the failed attempt held is released by now; the agent still gets the record it
    // reads, with the identifiers read so far, and no captured output (it may be what filled
    // the memory).
    ErrorPtr err = dynamic_cast<const std::bad_alloc*>(&e) != nullptr
                       ? NewError(std::string("the plugin ran out of memory (") + e.what() + ")")
                       : NewError(std::string("request failed: ") + e.what());
    task::ExecutionDetails details;
    details.SetScannerErrLogs(err->Text());
    auto txn = protocol::TransactionID(request);
    const auto result = newFailedExecutionResult(task, start, err, std::move(details));
    return {createStatusResponse(txn ? *txn : std::string(), cfg_.ExecutionResult, result, 500),
            err};
  }
}

std::pair<protocol::Response, ErrorPtr>
RpaHandler::execute(protocol::Request& request, std::chrono::steady_clock::time_point start,
                    task::TaskInput& task) {
  const Context ctx; // never cancelled here; the pipeline derives the run's time limit from it
  auto txn = protocol::TransactionID(request);
  auto details = std::make_shared<task::ExecutionDetails>();

  if (!txn) {
    // Without an identifier the request cannot be answered as its own; say why instead.
    details->SetScannerErrLogs(txn.error()->Text());
    const auto result = newFailedExecutionResult(task, start, txn.error(), *details);
    return {createStatusResponse("", cfg_.ExecutionResult, result, 500), txn.error()};
  }
  const std::string& id = *txn;
  ErrorPtr err = getTaskInput(request, task);
  if (err) {
    details->SetScannerErrLogs(err->Text());
    const auto result = newFailedExecutionResult(task, start, err, *details);
    return {createStatusResponse(id, cfg_.ExecutionResult, result, 400), err};
  }

  const ErrorPtr refused = check_ ? check_() : nullptr;
  auto output = refused ? Result<task::ExecutionOutput>(Fail(refused))
                        : executor_->Run(ctx, id, task, details);
  if (!output) {
    err = output.error();
    // A timed-out run may still be writing the shared record: work on one snapshot of it so
    // that the error text stays in front of what the response shows.
    task::ExecutionDetails snapshot = *details;
    snapshot.PrependScannerErrLogs(err->Text());
    details->PrependScannerErrLogs(err->Text());
    auto result = newFailedExecutionResult(task, start, err, std::move(snapshot));
    return {createStatusResponse(id, cfg_.ExecutionResult, std::move(result), 500, responseBudget_),
            err};
  }
  // Result files that were left out are named in the error log the agent reads.
  details->AppendScannerErrLogs(std::exchange(output->LeftOut, {}));
  auto result = newSuccessExecutionResult(task, start, details->Take(), std::move(*output));
  return {createStatusResponse(id, cfg_.ExecutionResult, std::move(result), 200, responseBudget_),
          nullptr};
}

} // namespace qrp::web
