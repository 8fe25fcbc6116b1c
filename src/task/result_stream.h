// An ExecutionResult's JSON written as it is read, so that an answer of hundreds of megabytes
// is never held whole: the record is planned first (the console output cut to the budget, the
// length of every part counted), so that the length is known before the first byte; then each
// part is produced in blocks of a fixed size, console output escaped piece by piece from where
// it lies and result files Base64-encoded from their held files.
//
// The bytes are exactly those of ExecutionResultJSON(std::move(result), budget): the same cut,
// the same escapes, the same Base64. Read never throws: a result file that cannot be read to the
// end it announced, or that changed after its check, fails the read, and the answer then stops
// short of its announced length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/execution_result.h"

namespace qrp::task {

class ExecutionResultStream {
public:
  // Takes the record's texts and files over; allocates every buffer it will write through.
  ExecutionResultStream(ExecutionResult&& result, std::uint64_t budget);
  // Its parts point into the texts it holds: it stays where it was made.
  ExecutionResultStream(const ExecutionResultStream&) = delete;
  ExecutionResultStream& operator=(const ExecutionResultStream&) = delete;

  // The length of the whole JSON text.
  [[nodiscard]] std::uint64_t Size() const { return size_; }
  // Whether console output was cut to fit the budget (it then ends with OutputCutMarker).
  [[nodiscard]] bool Cut() const { return cut_; }
  // The next bytes, up to buf.size(); 0 after Size() bytes.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf);

private:
  struct Part {
    enum class Kind : std::uint8_t { Literal, Escaped, File };
    Kind kind = Kind::Literal;
    std::string literal = {};       // Literal
    std::string_view text = {};     // Escaped: the raw console output
    std::uint64_t limit = 0;        // Escaped: the room its escaped form may take
    OutputFile file = {};           // File
    std::string_view fileName = {}; // File: its key, for messages
  };

  void addLiteral(std::string& pending);
  [[nodiscard]] bool planCut(std::string& pending, std::string_view key, std::string_view text,
                             std::uint64_t& room, bool& first);
  [[nodiscard]] std::uint64_t escapedSize(std::string_view text, std::uint64_t limit, bool* whole);
  // Makes the next bytes of the current part (or of the next parts) pending; false at the end.
  [[nodiscard]] Result<bool> produce();
  [[nodiscard]] Result<bool> produceFile(Part& part);

  std::string outLogs_;
  std::string errLogs_;
  std::vector<Part> parts_;
  std::uint64_t size_ = 0;
  bool cut_ = false;

  std::size_t current_ = 0;
  bool started_ = false; // the current part has begun
  // The escaped-piece state of the current Escaped part.
  std::string_view rest_;
  std::uint64_t written_ = 0;
  std::size_t piece_ = 0;
  // What the current File part has yielded so far (raw bytes).
  std::uint64_t fileRead_ = 0;

  std::string scratch_;   // one escaped piece or one Base64 block
  std::vector<char> raw_; // one block of a result file's bytes
  std::string_view pending_;
  std::uint64_t produced_ = 0;
  ErrorPtr failed_;
};

} // namespace qrp::task
