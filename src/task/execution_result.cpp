// ExecutionDetails under its lock, and the JSON form of ExecutionResult.
#include "task/execution_result.h"

#include <utility>

#include "base/json_escape.h"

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

ExecutionDetails::ExecutionDetails(ExecutionDetails&& other) noexcept {
  std::lock_guard lock(other.mu_);
  scannerOutLogs_ = std::exchange(other.scannerOutLogs_, {});
  scannerErrLogs_ = std::exchange(other.scannerErrLogs_, {});
}

ExecutionDetails& ExecutionDetails::operator=(ExecutionDetails&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mu_, other.mu_);
    scannerOutLogs_ = std::exchange(other.scannerOutLogs_, {});
    scannerErrLogs_ = std::exchange(other.scannerErrLogs_, {});
  }
  return *this;
}

void ExecutionDetails::SetLogs(std::string scannerOutLogs, std::string scannerErrLogs) {
  std::lock_guard lock(mu_);
  scannerOutLogs_ = std::move(scannerOutLogs);
  scannerErrLogs_ = std::move(scannerErrLogs);
}

void ExecutionDetails::MarkScriptEnded() {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    if (scriptEnded_) {
      return;
    }
    scriptEnded_ = true;
    watcher = std::move(scriptEndWatcher_);
  }
  if (watcher) {
    watcher();
  }
}

void ExecutionDetails::WatchScriptEnd(std::function<void()> watcher) {
  {
    std::lock_guard lock(mu_);
    if (!scriptEnded_) {
      scriptEndWatcher_ = std::move(watcher);
      return;
    }
  }
  if (watcher) {
    watcher();
  }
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

ExecutionDetails ExecutionDetails::Take() {
  return std::move(*this);
}

namespace {

// Appends ,"key":"value" (the comma unless the object has just begun), or nothing when value is
// empty and may be left out.
void putText(std::string& out, std::string_view key, std::string_view value, bool omitEmpty) {
  if (omitEmpty && value.empty()) {
    return;
  }
  if (out.back() != '{') {
    out.push_back(',');
  }
  out.push_back('"');
  out += key;
  out += "\":";
  AppendJSONStringForWeb(out, value);
}

} // namespace

std::string ExecutionResultJSON(const ExecutionResult& result) {
  // Written by hand rather than through a JSON value: the console output can be hundreds of
  // megabytes, and this way it is read once, escaped once and never copied.
  const ExecutionOutput& output = result.ExecutionOutput;
  std::string out;
  out.push_back('{');
  putText(out, "executionId", result.ExecutionID, false);
  putText(out, "robotId", result.RobotID, false);
  putText(out, "status", result.Status, false);
  putText(out, "executionTime", result.ExecutionTime, false);
  putText(out, "executionError", result.ExecutionError, true);
  out += ",\"executionDetails\":{";
  result.ExecutionDetails.Read([&](std::string_view outLogs, std::string_view errLogs) {
    out.reserve(out.size() + outLogs.size() + errLogs.size() + output.ExecutionMessages.size() +
                output.Result.size() + output.Error.size() + 256);
    putText(out, "scannerOutLogs", outLogs, true);
    putText(out, "scannerErrLogs", errLogs, true);
  });
  out += "},\"executionOutput\":{";
  putText(out, "executionMessages", output.ExecutionMessages, true);
  putText(out, "result", output.Result, true);
  putText(out, "error", output.Error, true);
  out += "}}";
  return out;
}

} // namespace qrp::task
