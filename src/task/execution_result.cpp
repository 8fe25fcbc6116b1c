// ExecutionDetails under its lock, and the JSON form of ExecutionResult.
#include "task/execution_result.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/base64.h"
#include "base/json_escape.h"
#include "task/result_head.h"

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

void ExecutionDetails::MarkScript(ScriptPoint point) {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    ScriptWatch& watch = script_.at(static_cast<std::size_t>(point));
    if (watch.marked) {
      return;
    }
    watch.marked = true;
    watcher = std::move(watch.watcher);
  }
  if (watcher) {
    watcher();
  }
}

void ExecutionDetails::WatchScript(ScriptPoint point, std::function<void()> watcher) {
  {
    std::lock_guard lock(mu_);
    ScriptWatch& watch = script_.at(static_cast<std::size_t>(point));
    if (!watch.marked) {
      watch.watcher = std::move(watcher);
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

void ExecutionDetails::TakeLogs(std::string& scannerOutLogs, std::string& scannerErrLogs) {
  std::lock_guard lock(mu_);
  scannerOutLogs = std::exchange(scannerOutLogs_, {});
  scannerErrLogs = std::exchange(scannerErrLogs_, {});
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

// The escaped form of `text` (without quotes) appended to out while out stays within `limit`
// bytes; false when the text had to be cut. Escaped piece by piece, each piece ending on a
// UTF-8 character boundary so that no valid character is split into two invalid ones.
bool appendEscapedWithin(std::string& out, std::string_view text, std::size_t limit) {
  // Large pieces while they fit, smaller ones near the limit, so that a cut keeps nearly all
  // that fits.
  constexpr std::size_t kSmallestPiece = 16;
  std::size_t piece = std::size_t{64} * 1024;
  while (!text.empty()) {
    std::size_t n = std::min(piece, text.size());
    if (n < text.size()) {
      // Back up over continuation bytes (10xxxxxx) to the start of a character.
      std::size_t back = 0;
      while (back < 3 && back < n && (static_cast<unsigned char>(text[n - back]) & 0xC0) == 0x80) {
        ++back;
      }
      if (back < n) {
        n -= back;
      }
    }
    const std::size_t before = out.size();
    AppendJSONStringForWeb(out, text.substr(0, n));
    out.pop_back();       // closing quote
    out.erase(before, 1); // opening quote
    if (out.size() > limit) {
      out.resize(before);
      if (piece <= kSmallestPiece) {
        return false;
      }
      piece /= 2;
      continue;
    }
    text.remove_prefix(n);
  }
  return true;
}

// ,"key":"text" with text cut to fit `room` bytes of escaped text (the marker included);
// the bytes written of it are taken from room. False when cut.
bool putCutText(std::string& out, std::string_view key, std::string_view text,
                std::uint64_t& room) {
  if (text.empty()) {
    return true;
  }
  if (out.back() != '{') {
    out.push_back(',');
  }
  out.push_back('"');
  out += key;
  out += "\":\"";
  const std::size_t start = out.size();
  std::string marker;
  AppendJSONStringForWeb(marker, OutputCutMarker);
  const std::string_view markerText = std::string_view(marker).substr(1, marker.size() - 2);
  // Saturating: an unlimited room must not wrap around to a small limit.
  const std::size_t limit =
      room >= SIZE_MAX - start ? SIZE_MAX : start + static_cast<std::size_t>(room);
  bool whole = appendEscapedWithin(out, text, limit);
  if (!whole) {
    // Room for the marker is made from the end of what was written (never inside an escape:
    // whole pieces are dropped until it fits).
    const std::size_t fit =
        room > markerText.size() ? static_cast<std::size_t>(room) - markerText.size() : 0;
    if (out.size() - start > fit) {
      out.resize(start);
      (void)appendEscapedWithin(out, text, start + fit);
    }
    out += markerText;
  }
  const std::uint64_t used = out.size() - start;
  room = used > room ? 0 : room - used;
  out.push_back('"');
  return whole;
}

void release(std::string& text) {
  std::string().swap(text);
}

} // namespace

std::uint64_t OutputFile::Base64Size() const {
  if (source_) {
    const std::uint64_t n = source_->Size();
    return (n + 2) / 3 * 4;
  }
  return text_.size();
}

Result<std::string> OutputFile::ReadBase64() const {
  if (!source_) {
    return text_;
  }
  if (ErrorPtr err = source_->Rewind()) {
    return Fail(err);
  }
  std::string raw;
  std::array<char, std::size_t{3} * 16384> chunk{};
  for (;;) {
    auto n = source_->Read(chunk);
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return Base64Encode(raw);
    }
    raw.append(chunk.data(), *n);
  }
}

bool OutputFile::operator==(const OutputFile& other) const {
  if (!source_ && !other.source_) {
    return text_ == other.text_;
  }
  if (source_ == other.source_) {
    return true;
  }
  auto mine = ReadBase64();
  auto theirs = other.ReadBase64();
  return mine && theirs && *mine == *theirs;
}

void OutputFile::Release() {
  std::string().swap(text_);
  source_.reset();
}

namespace {

// The text of a file as the in-memory forms write it; a held file that cannot be read any more
// is written as absent.
std::string fileText(const OutputFile& file) {
  auto text = file.ReadBase64();
  return text ? std::move(*text) : std::string();
}

} // namespace

// The record's opening up to the start of "executionDetails": the fields both writers share.
void AppendResultHead(std::string& out, const ExecutionResult& result) {
  out.push_back('{');
  putText(out, "executionId", result.ExecutionID, false);
  putText(out, "robotId", result.RobotID, false);
  putText(out, "status", result.Status, false);
  putText(out, "executionTime", result.ExecutionTime, false);
  putText(out, "executionError", result.ExecutionError, true);
  out += ",\"executionDetails\":{";
}

std::string ExecutionResultJSON(ExecutionResult&& result, std::uint64_t budget, bool* cut) {
  ExecutionOutput& output = result.ExecutionOutput;
  const std::uint64_t files = output.ExecutionMessages.Base64Size() + output.Result.Base64Size() +
                              output.Error.Base64Size();
  std::uint64_t room = budget > files ? budget - files : 0;
  std::string outLogs;
  std::string errLogs;
  result.ExecutionDetails.TakeLogs(outLogs, errLogs);
  std::string out;
  out.reserve(static_cast<std::size_t>(
      files + std::min<std::uint64_t>(room, outLogs.size() * 6 + errLogs.size() * 6) + 1024));
  AppendResultHead(out, result);
  // The error output may need up to six bytes a byte; it is kept up to half of the room.
  const std::uint64_t errNeeds = errLogs.empty() ? 0 : errLogs.size() * 6 + 64;
  std::uint64_t outRoom = room - std::min(errNeeds, room / 2);
  const std::uint64_t outStart = outRoom;
  bool whole = putCutText(out, "scannerOutLogs", outLogs, outRoom);
  release(outLogs);
  std::uint64_t errRoom = room - (outStart - outRoom);
  whole = putCutText(out, "scannerErrLogs", errLogs, errRoom) && whole;
  release(errLogs);
  out += "},\"executionOutput\":{";
  putText(out, "executionMessages", fileText(output.ExecutionMessages), true);
  output.ExecutionMessages.Release();
  putText(out, "result", fileText(output.Result), true);
  output.Result.Release();
  putText(out, "error", fileText(output.Error), true);
  output.Error.Release();
  out += "}}";
  if (cut != nullptr) {
    *cut = !whole;
  }
  return out;
}

std::string ExecutionResultJSON(const ExecutionResult& result) {
  // Written by hand rather than through a JSON value: the console output can be hundreds of
  // megabytes, and this way it is read once, escaped once and never copied.
  const ExecutionOutput& output = result.ExecutionOutput;
  std::string out;
  AppendResultHead(out, result);
  result.ExecutionDetails.Read([&](std::string_view outLogs, std::string_view errLogs) {
    out.reserve(out.size() + outLogs.size() + errLogs.size() +
                output.ExecutionMessages.Base64Size() + output.Result.Base64Size() +
                output.Error.Base64Size() + 256);
    putText(out, "scannerOutLogs", outLogs, true);
    putText(out, "scannerErrLogs", errLogs, true);
  });
  out += "},\"executionOutput\":{";
  putText(out, "executionMessages", fileText(output.ExecutionMessages), true);
  putText(out, "result", fileText(output.Result), true);
  putText(out, "error", fileText(output.Error), true);
  out += "}}";
  return out;
}

} // namespace qrp::task
