// ExecutionDetails under its lock, and the JSON form of ExecutionResult.
#include "task/execution_result.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qrp::task {

ExecutionDetails::ExecutionDetails(const ExecutionDetails& other) {
  std::lock_guard lock(other.mu_);
  scannerOutLogs_ = other.scannerOutLogs_;
  scannerErrLogs_ = other.scannerErrLogs_;
}

ExecutionDetails& ExecutionDetails::operator=(const ExecutionDetails& other) {
  if (this != &other) {
    std::scoped_lock lock(mu_, other.mu_);
    scannerOutLogs_ = other.scannerOutLogs_;
    scannerErrLogs_ = other.scannerErrLogs_;
  }
  return *this;
}

void ExecutionDetails::SetLogs(std::string scannerOutLogs, std::string scannerErrLogs) {
  std::lock_guard lock(mu_);
  scannerOutLogs_ = std::move(scannerOutLogs);
  scannerErrLogs_ = std::move(scannerErrLogs);
}

void ExecutionDetails::SetScannerOutLogs(std::string text) {
  std::lock_guard lock(mu_);
  scannerOutLogs_ = std::move(text);
}

void ExecutionDetails::SetScannerErrLogs(std::string text) {
  std::lock_guard lock(mu_);
  scannerErrLogs_ = std::move(text);
}

void ExecutionDetails::AppendScannerOutLogs(std::string_view text) {
  std::lock_guard lock(mu_);
  scannerOutLogs_.append(text);
}

void ExecutionDetails::AppendScannerErrLogs(std::string_view text) {
  std::lock_guard lock(mu_);
  scannerErrLogs_.append(text);
}

void ExecutionDetails::PrependScannerErrLogs(std::string_view text) {
  std::lock_guard lock(mu_);
  scannerErrLogs_.insert(0, text);
}

std::string ExecutionDetails::ScannerOutLogs() const {
  std::lock_guard lock(mu_);
  return scannerOutLogs_;
}

std::string ExecutionDetails::ScannerErrLogs() const {
  std::lock_guard lock(mu_);
  return scannerErrLogs_;
}

std::string ExecutionResultJSON(const ExecutionResult& result) {
  using nlohmann::ordered_json;
  const auto putIfSet = [](ordered_json& obj, const char* key, const std::string& value) {
    if (!value.empty()) {
      obj[key] = value;
    }
  };
  // One snapshot, so both texts come from the same moment of a run that may still write.
  const task::ExecutionDetails details = result.ExecutionDetails;
  ordered_json detailsJSON = ordered_json::object();
  putIfSet(detailsJSON, "scannerOutLogs", details.ScannerOutLogs());
  putIfSet(detailsJSON, "scannerErrLogs", details.ScannerErrLogs());

  ordered_json outputJSON = ordered_json::object();
  putIfSet(outputJSON, "executionMessages", result.ExecutionOutput.ExecutionMessages);
  putIfSet(outputJSON, "result", result.ExecutionOutput.Result);
  putIfSet(outputJSON, "error", result.ExecutionOutput.Error);

  ordered_json doc = ordered_json::object();
  doc["executionId"] = result.ExecutionID;
  doc["robotId"] = result.RobotID;
  doc["status"] = result.Status;
  doc["executionTime"] = result.ExecutionTime;
  putIfSet(doc, "executionError", result.ExecutionError);
  doc["executionDetails"] = std::move(detailsJSON);
  doc["executionOutput"] = std::move(outputJSON);
  return DumpJSONForWeb(doc);
}

} // namespace qrp::task
