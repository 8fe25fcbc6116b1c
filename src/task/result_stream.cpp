// Planning an ExecutionResult's JSON and producing it block by block; see result_stream.h.
#include "task/result_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/json_escape.h"
#include "task/result_head.h"

namespace qrp::task {
namespace {

// The piece sizes of the in-memory writer (execution_result.cpp), whose cut this one repeats
// exactly: large pieces while they fit, halved near the limit down to the smallest.
constexpr std::size_t kLargestPiece = std::size_t{64} * 1024;
constexpr std::size_t kSmallestPiece = 16;
// A result file is read and encoded in blocks of a multiple of 3 bytes, so that the Base64 of
// the blocks joined is the Base64 of the file.
constexpr std::size_t kFileBlock = std::size_t{3} * 64 * 1024;

enum class Piece : std::uint8_t { Taken, Cut, Done };

// One step of the piecewise escaping: the next piece of `rest` escaped into scratch (quotes
// included), when it fits into what `limit` leaves after `written`. Each piece ends on a UTF-8
// character boundary, found by backing up over at most three continuation bytes.
Piece nextPiece(std::string_view& rest, std::uint64_t& written, std::size_t& piece,
                std::uint64_t limit, std::string& scratch, std::string_view& out) {
  while (!rest.empty()) {
    std::size_t n = std::min(piece, rest.size());
    if (n < rest.size()) {
      std::size_t back = 0;
      while (back < 3 && back < n && (static_cast<unsigned char>(rest[n - back]) & 0xC0) == 0x80) {
        ++back;
      }
      if (back < n) {
        n -= back;
      }
    }
    scratch.clear();
    AppendJSONStringForWeb(scratch, rest.substr(0, n));
    const std::uint64_t escaped = scratch.size() - 2;
    if (written + escaped > limit) {
      if (piece <= kSmallestPiece) {
        return Piece::Cut;
      }
      piece /= 2;
      continue;
    }
    written += escaped;
    rest.remove_prefix(n);
    out = std::string_view(scratch).substr(1, static_cast<std::size_t>(escaped));
    return Piece::Taken;
  }
  return Piece::Done;
}

std::string escapedMarker() {
  std::string marker;
  AppendJSONStringForWeb(marker, OutputCutMarker);
  return marker.substr(1, marker.size() - 2);
}

} // namespace

ExecutionResultStream::ExecutionResultStream(ExecutionResult&& result, std::uint64_t budget)
    : raw_(kFileBlock) {
  // The largest piece escaped (six bytes a byte and the quotes) and the largest Base64 block.
  scratch_.reserve(std::max(kLargestPiece * 6 + 2, kFileBlock / 3 * 4));
  ExecutionOutput& output = result.ExecutionOutput;
  const std::uint64_t files = output.ExecutionMessages.Base64Size() + output.Result.Base64Size() +
                              output.Error.Base64Size();
  std::uint64_t room = budget > files ? budget - files : 0;
  result.ExecutionDetails.TakeLogs(outLogs_, errLogs_);

  std::string pending;
  AppendResultHead(pending, result);
  bool first = true;
  // As the in-memory writer shares the room: the error output up to half of it where it needs it.
  const std::uint64_t errNeeds = errLogs_.empty() ? 0 : errLogs_.size() * 6 + 64;
  std::uint64_t outRoom = room - std::min(errNeeds, room / 2);
  const std::uint64_t outStart = outRoom;
  bool whole = planCut(pending, "scannerOutLogs", outLogs_, outRoom, first);
  std::uint64_t errRoom = room - (outStart - outRoom);
  whole = planCut(pending, "scannerErrLogs", errLogs_, errRoom, first) && whole;
  cut_ = !whole;
  pending += "},\"executionOutput\":{";
  first = true;
  for (auto [key, file] :
       {std::pair<std::string_view, OutputFile*>{"executionMessages", &output.ExecutionMessages},
        {"result", &output.Result},
        {"error", &output.Error}}) {
    if (file->empty()) {
      continue;
    }
    pending += first ? "\"" : ",\"";
    first = false;
    pending += key;
    pending += "\":\"";
    addLiteral(pending);
    size_ += file->Base64Size();
    parts_.push_back(Part{.kind = Part::Kind::File, .file = std::move(*file), .fileName = key});
    pending = '"';
  }
  pending += "}}";
  addLiteral(pending);
}

void ExecutionResultStream::addLiteral(std::string& pending) {
  if (pending.empty()) {
    return;
  }
  size_ += pending.size();
  parts_.push_back(Part{.kind = Part::Kind::Literal, .literal = std::exchange(pending, {})});
}

std::uint64_t ExecutionResultStream::escapedSize(std::string_view text, std::uint64_t limit,
                                                 bool* whole) {
  std::uint64_t written = 0;
  std::size_t piece = kLargestPiece;
  std::string_view out;
  Piece step = Piece::Taken;
  while ((step = nextPiece(text, written, piece, limit, scratch_, out)) == Piece::Taken) {
  }
  *whole = step == Piece::Done;
  return written;
}

bool ExecutionResultStream::planCut(std::string& pending, std::string_view key,
                                    std::string_view text, std::uint64_t& room, bool& first) {
  if (text.empty()) {
    return true;
  }
  pending += first ? "\"" : ",\"";
  first = false;
  pending += key;
  pending += "\":\"";
  addLiteral(pending);
  bool whole = false;
  std::uint64_t limit = room;
  std::uint64_t escaped = escapedSize(text, limit, &whole);
  std::uint64_t used = escaped;
  if (!whole) {
    // Room for the marker is made from the end of what fits, by escaping again to less room.
    static const std::string marker = escapedMarker();
    const std::uint64_t fit = room > marker.size() ? room - marker.size() : 0;
    if (escaped > fit) {
      limit = fit;
      bool ignored = false;
      escaped = escapedSize(text, limit, &ignored);
    }
    pending = marker;
    used = escaped + marker.size();
  }
  size_ += escaped;
  parts_.push_back(Part{.kind = Part::Kind::Escaped, .text = text, .limit = limit});
  room = used > room ? 0 : room - used;
  pending += '"';
  addLiteral(pending);
  return whole;
}

Result<bool> ExecutionResultStream::produceFile(Part& part) {
  const std::uint64_t size = part.file.Source() ? part.file.Source()->Size() : 0;
  if (!part.file.Source()) {
    if (started_) {
      return false;
    }
    started_ = true;
    pending_ = part.file.Text();
    return !pending_.empty();
  }
  if (!started_) {
    started_ = true;
    if (ErrorPtr err = part.file.Source()->Rewind()) {
      return Fail(Errorf("result file %s: %w", part.fileName, err));
    }
  }
  std::size_t filled = 0;
  for (;;) {
    auto n = part.file.Source()->Read(std::span<char>(raw_).subspan(filled));
    if (!n) {
      return Fail(Errorf("result file %s: %w", part.fileName, n.error()));
    }
    filled += *n;
    fileRead_ += *n;
    if (fileRead_ > size) {
      return Fail(Errorf("result file %s grew past its %d bytes", part.fileName, size));
    }
    if (*n == 0) {
      if (fileRead_ < size) {
        return Fail(Errorf("result file %s ended after %d of its %d bytes", part.fileName,
                           fileRead_, size));
      }
      break;
    }
    if (filled == raw_.size()) {
      break;
    }
  }
  if (filled == 0) {
    part.file.Release();
    return false;
  }
  scratch_ = Base64Encode(std::string_view(raw_.data(), filled));
  pending_ = scratch_;
  return true;
}

Result<bool> ExecutionResultStream::produce() {
  while (current_ < parts_.size()) {
    Part& part = parts_[current_];
    switch (part.kind) {
    case Part::Kind::Literal:
      if (!started_) {
        started_ = true;
        pending_ = part.literal;
        return true;
      }
      break;
    case Part::Kind::Escaped: {
      if (!started_) {
        started_ = true;
        rest_ = part.text;
        written_ = 0;
        piece_ = kLargestPiece;
      }
      if (nextPiece(rest_, written_, piece_, part.limit, scratch_, pending_) == Piece::Taken) {
        return true;
      }
      break;
    }
    case Part::Kind::File: {
      auto more = produceFile(part);
      if (!more) {
        return Fail(more.error());
      }
      if (*more) {
        return true;
      }
      break;
    }
    }
    ++current_;
    started_ = false;
    fileRead_ = 0;
  }
  return false;
}

Result<std::size_t> ExecutionResultStream::Read(std::span<char> buf) {
  if (failed_) {
    return Fail(failed_);
  }
  std::size_t n = 0;
  try {
    while (n < buf.size()) {
      if (pending_.empty()) {
        auto more = produce();
        if (!more) {
          failed_ = more.error();
          return Fail(failed_);
        }
        if (!*more) {
          if (produced_ + n != size_) {
            failed_ =
                Errorf("the answer came to %d bytes, not the %d announced", produced_ + n, size_);
            return Fail(failed_);
          }
          break;
        }
        continue;
      }
      const std::size_t take = std::min(pending_.size(), buf.size() - n);
      std::memcpy(buf.data() + n, pending_.data(), take);
      pending_.remove_prefix(take);
      n += take;
    }
  } catch (const std::bad_alloc&) {
    failed_ = NewError("out of memory while writing the answer");
    return Fail(failed_);
  }
  produced_ += n;
  return n;
}

} // namespace qrp::task
