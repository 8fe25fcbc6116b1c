// The result of an execute request and its JSON form, with the console output record that the
// bot run fills while the request handler may read it.
//
// ExecutionDetails is shared between the run's worker thread and the handler: every access
// takes its lock, so a reader sees each update whole. A copy is a snapshot taken under the
// source's lock. Writing the JSON never fails: invalid UTF-8 is replaced by U+FFFD.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qrp::task {

inline constexpr std::string_view StatusSuccess = "Success";
inline constexpr std::string_view StatusFailed = "Failed";

class ExecutionDetails {
public:
  ExecutionDetails() = default;
  ExecutionDetails(std::string scannerOutLogs, std::string scannerErrLogs)
      : scannerOutLogs_(std::move(scannerOutLogs)), scannerErrLogs_(std::move(scannerErrLogs)) {}
  ExecutionDetails(const ExecutionDetails& other);
  ExecutionDetails& operator=(const ExecutionDetails& other);
  ExecutionDetails(ExecutionDetails&& other) noexcept;
  ExecutionDetails& operator=(ExecutionDetails&& other) noexcept;

  // Replaces both texts in one step (the output of the command that just ran).
  void SetLogs(std::string scannerOutLogs, std::string scannerErrLogs);
  void SetScannerOutLogs(std::string text);
  void SetScannerErrLogs(std::string text);
  void AppendScannerOutLogs(std::string_view text);
  void AppendScannerErrLogs(std::string_view text);
  // Puts text in front of the error output, directly, without a separator.
  void PrependScannerErrLogs(std::string_view text);

  [[nodiscard]] std::string ScannerOutLogs() const;
  [[nodiscard]] std::string ScannerErrLogs() const;

  // Calls read(scannerOutLogs, scannerErrLogs) under the lock: both texts of one moment,
  // without copying them.
  template <class F> void Read(F&& read) const {
    std::lock_guard lock(mu_);
    read(std::string_view(scannerOutLogs_), std::string_view(scannerErrLogs_));
  }

  // Moves both texts out into a new record and leaves this one empty: for a run that has
  // ended, whose output may be large.
  [[nodiscard]] ExecutionDetails Take();
  // Moves both texts out into the given strings and leaves this record empty.
  void TakeLogs(std::string& scannerOutLogs, std::string& scannerErrLogs);

  // The two moments of the bot's script that bound its time: Started (its process is being
  // started; what came before, the wait for the environment lock and the environment's
  // preparation, is not the script's time) and Ended (its process has ended; what follows, the
  // pause and the environment's clean-up, is not the script's time either).
  enum class ScriptPoint : std::uint8_t { Started, Ended };
  // Marks the point; calls its watcher once, on the calling thread.
  void MarkScript(ScriptPoint point);
  // Sets the function that marking the point calls (at once when it is marked already).
  // Neither the watchers nor the marks are part of a copy.
  void WatchScript(ScriptPoint point, std::function<void()> watcher);

private:
  struct ScriptWatch {
    bool marked = false;
    std::function<void()> watcher;
  };

  mutable std::mutex mu_;
  std::array<ScriptWatch, 2> script_;
  std::string scannerOutLogs_; // "scannerOutLogs"
  std::string scannerErrLogs_; // "scannerErrLogs"
};

// The bot's result files, each as Base64, empty when the file was not returned.
struct ExecutionOutput {
  std::string ExecutionMessages; // "executionMessages": result.json
  std::string Result;            // "result": Result.txt
  std::string Error;             // "error": Error.txt

  bool operator==(const ExecutionOutput&) const = default;
};

struct ExecutionResult {
  std::string ExecutionID;    // "executionId"
  std::string RobotID;        // "robotId"
  std::string Status;         // "status": StatusSuccess or StatusFailed
  std::string ExecutionTime;  // "executionTime": duration text
  std::string ExecutionError; // "executionError", left out when empty
  task::ExecutionDetails ExecutionDetails;
  task::ExecutionOutput ExecutionOutput;
};

// Compact JSON with keys in record order; empty texts of the error and of the nested records
// are left out, the nested objects always written; "<", ">", "&", U+2028 and U+2029 escaped.
[[nodiscard]] std::string ExecutionResultJSON(const ExecutionResult& result);

// Appended to console output that was cut to fit the response.
inline constexpr std::string_view OutputCutMarker =
    "\n[output cut here: the response reached its size limit]";

// The same JSON from a record that is used up on the way: each large text is let go as soon as
// it is written, so that the record and its JSON are not both held whole. The console output
// takes what `budget` leaves after the result files (all counted as written, escapes included):
// the error output at least half of that when it needs it, the standard output the rest;
// a text that does not fit is cut and ends with OutputCutMarker, and *cut (when given) is set.
[[nodiscard]] std::string ExecutionResultJSON(ExecutionResult&& result, std::uint64_t budget,
                                              bool* cut = nullptr);

} // namespace qrp::task
