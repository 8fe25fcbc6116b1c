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
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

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

// A result file held open until the answer is written: its bytes are Base64-encoded as they
// are sent, so that the answer never holds them whole.
class FileSource {
public:
  virtual ~FileSource() = default;
  // How many bytes Read yields in all, known before the first one is read.
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  // The next bytes, up to buf.size(); 0 only after Size() bytes. Fails when the file no longer
  // holds what was verified (it was changed after its check, or cannot be read any more).
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Starts the reading over at the first byte.
  [[nodiscard]] virtual ErrorPtr Rewind() = 0;
};

// One result file of the answer: its Base64 text held in memory, or the file itself (a
// FileSource), encoded when the answer is written. Empty when nothing is returned.
class OutputFile {
public:
  OutputFile() = default;
  OutputFile(std::string base64) : text_(std::move(base64)) {} // NOLINT: a text is a file
  OutputFile(const char* base64) : text_(base64) {}            // NOLINT: a text is a file
  explicit OutputFile(std::shared_ptr<FileSource> source) : source_(std::move(source)) {}

  // The length of its Base64 form, as sent.
  [[nodiscard]] std::uint64_t Base64Size() const;
  [[nodiscard]] bool empty() const { return Base64Size() == 0; }
  // The Base64 text held in memory (empty for a file held open).
  [[nodiscard]] const std::string& Text() const { return text_; }
  [[nodiscard]] const std::shared_ptr<FileSource>& Source() const { return source_; }
  // The Base64 text, read whole from the held file when there is one (for tests and small
  // records; the answer is written by ExecutionResultStream without holding it).
  [[nodiscard]] Result<std::string> ReadBase64() const;
  void Release();

  // By content: the same Base64 text, held or read from the file.
  [[nodiscard]] bool operator==(const OutputFile& other) const;

private:
  std::string text_;
  std::shared_ptr<FileSource> source_;
};

// The bot's result files, each as Base64, empty when the file was not returned.
struct ExecutionOutput {
  OutputFile ExecutionMessages; // "executionMessages": result.json
  OutputFile Result;            // "result": Result.txt
  OutputFile Error;             // "error": Error.txt
  // Not written: why listed result files were left out, one line each (each followed by one
  // space), for the answer's error log.
  std::string LeftOut = {};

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
// Result files held open are read whole here (the answer itself is written by
// ExecutionResultStream, result_stream.h).
[[nodiscard]] std::string ExecutionResultJSON(const ExecutionResult& result);

// Appended to console output that was cut to fit the response.
inline constexpr std::string_view OutputCutMarker =
    "\n[output cut here: the response reached its size limit]";

// The same JSON from a record that is used up on the way, as one text: each large text is let
// go as soon as it is written, so that the record and its JSON are not both held whole (the
// answer is written without holding it at all by ExecutionResultStream, which writes exactly
// these bytes). The console output
// takes what `budget` leaves after the result files (all counted as written, escapes included):
// the error output at least half of that when it needs it, the standard output the rest;
// a text that does not fit is cut and ends with OutputCutMarker, and *cut (when given) is set.
[[nodiscard]] std::string ExecutionResultJSON(ExecutionResult&& result, std::uint64_t budget,
                                              bool* cut = nullptr);

} // namespace qrp::task
