// Bounded, masked end of an error output, and its log line (see error_tail.h).
#include "conda/command/error_tail.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "log/log.h"

namespace qrp::conda {

namespace {

// Enough room that the line limit, not the byte limit, decides for ordinary messages, while a
// flood of output is cut before it is kept.
constexpr size_t kKeepBytes = 2 * kMaxTailBytes;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isBlank(std::string_view line) {
  return std::ranges::all_of(line, isSpace);
}

// The end of an over-long line starts anywhere, possibly inside an address whose "://" was cut
// off: a first word that still holds an "@" may be the rest of user:password@ and goes.
std::string_view dropCutCredential(std::string_view line) {
  const size_t blank = line.find_first_of(" \t");
  const std::string_view first = line.substr(0, blank);
  if (first.find('@') == std::string_view::npos) {
    return line;
  }
  return blank == std::string_view::npos ? std::string_view() : line.substr(blank);
}

std::string_view firstWord(std::string_view line) {
  return line.substr(0, line.find_first_of(" \t"));
}

} // namespace

bool ErrorTail::Filter::Keeps(std::string_view line) {
  if (line.find("****** Backtrace Start") != std::string_view::npos) {
    inBacktrace = true;
    return false;
  }
  if (line.find("****** Backtrace End") != std::string_view::npos) {
    inBacktrace = false;
    keepingEntry = true;
    return false;
  }
  if (!inBacktrace) {
    return true;
  }
  if (line.empty() || line.front() == ' ' || line.front() == '\t') {
    return keepingEntry; // an entry's continuation: the conflict tree, the list of errors
  }
  static constexpr std::array<std::string_view, 3> kNoise = {"trace", "debug", "info"};
  static constexpr std::array<std::string_view, 3> kErrors = {"warning", "error", "critical"};
  const std::string_view level = firstWord(line);
  if (std::ranges::find(kNoise, level) != kNoise.end()) {
    keepingEntry = false;
    return false;
  }
  if (std::ranges::find(kErrors, level) != kErrors.end()) {
    keepingEntry = true;
  }
  return keepingEntry;
}

void ErrorTail::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (piece.size() >= kKeepBytes) {
      partial_.assign(piece.substr(piece.size() - kKeepBytes));
      partialCut_ = true;
    } else {
      partial_.append(piece);
      if (partial_.size() > kKeepBytes) {
        partial_.erase(0, partial_.size() - kKeepBytes);
        partialCut_ = true;
      }
    }
    if (lf == std::string_view::npos) {
      return;
    }
    endLine();
    bytes.remove_prefix(lf + 1);
  }
}

void ErrorTail::endLine() {
  std::string_view line = partial_;
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (partialCut_) {
    line = dropCutCredential(line);
  }
  if (filter_.Keeps(line)) {
    kept_ += MaskCredentials(line);
    kept_ += '\n';
    if (kept_.size() > kKeepBytes) {
      kept_.erase(0, kept_.size() - kKeepBytes);
      cut_ = true;
    }
  }
  partial_.clear();
  partialCut_ = false;
}

std::string ErrorTail::Text() const {
  std::string all = kept_;
  if (!partial_.empty()) {
    // The last line, without a line feed: judged as the next line would be.
    Filter filter = filter_;
    std::string_view line = partial_;
    if (partialCut_) {
      line = dropCutCredential(line);
    }
    if (filter.Keeps(line)) {
      all += MaskCredentials(line);
    }
  }
  std::string_view text = all;
  if (cut_) {
    // The first kept line is most likely a part of one; it is dropped when a whole one follows.
    if (const size_t lf = text.find('\n'); lf != std::string_view::npos && lf + 1 < text.size()) {
      text.remove_prefix(lf + 1);
    }
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (lf == std::string_view::npos) {
      break;
    }
    text.remove_prefix(lf + 1);
  }
  while (!lines.empty() && isBlank(lines.back())) {
    lines.pop_back();
  }
  size_t first = lines.size() > kMaxTailLines ? lines.size() - kMaxTailLines : 0;
  while (first < lines.size() && isBlank(lines[first])) {
    ++first;
  }
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) {
      out += '\n';
    }
    out += lines[i];
  }
  if (out.size() > kMaxTailBytes) {
    out.erase(0, out.size() - kMaxTailBytes);
  }
  return out;
}

std::string TailOf(std::string_view text) {
  ErrorTail tail;
  tail.Append(text);
  return tail.Text();
}

std::string MaskCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // user:password@ right after a scheme's "://".
    if (text.compare(i, 3, "://") == 0) {
      out += "://";
      i += 3;
      const size_t end = text.find_first_of(" \t\r\n/'\"", i);
      const std::string_view authority = text.substr(i, end - i);
      const size_t at = authority.rfind('@');
      const size_t colon = authority.find(':');
      if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
        out.append(authority.substr(0, colon)).append(":***@");
        i += at + 1;
      }
      continue;
    }
    // conda's token in a channel address: /t/<token>/
    if (text.compare(i, 3, "/t/") == 0) {
      const size_t end = text.find_first_of("/ \t\r\n'\"", i + 3);
      if (end != std::string_view::npos && text[end] == '/' && end > i + 3) {
        out += "/t/***";
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string OneLineTail(std::string_view tail) {
  std::string out;
  while (!tail.empty()) {
    const size_t lf = tail.find('\n');
    const std::string_view line = tail.substr(0, lf);
    std::string one;
    bool blank = false;
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == ' ') {
        blank = !one.empty();
        continue;
      }
      if (blank) {
        one += ' ';
        blank = false;
      }
      one += c;
    }
    if (!one.empty()) {
      if (!out.empty()) {
        out += " | ";
      }
      out += one;
    }
    if (lf == std::string_view::npos) {
      break;
    }
    tail.remove_prefix(lf + 1);
  }
  return out;
}

ErrorPtr WithErrorTail(ErrorPtr err, std::string_view tail) {
  const std::string line = OneLineTail(tail);
  if (!err || line.empty()) {
    return err;
  }
  return Errorf("%w; micromamba's error output ends with: %s", err, line);
}

void LogMicromambaFailure(std::string_view transaction, std::string_view what, const ErrorPtr& err,
                          std::string_view tail) {
  if (tail.empty()) {
    log::PluginLog().Error(transaction, "MicromambaOutput",
                           "%s failed (%v) and printed nothing on its error output", what, err);
    return;
  }
  // Quoted: one record however many lines, and no control character of the output reaches the
  // log as it is.
  log::PluginLog().Error(transaction, "MicromambaOutput",
                         "%s failed (%v); its error output ends with: %q", what, err, tail);
}

} // namespace qrp::conda
