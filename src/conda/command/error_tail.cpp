// Bounded, masked end of an error output, and its log line (see error_tail.h).
#include "conda/command/error_tail.h"

#include <algorithm>
#include <vector>

#include "log/log.h"

namespace qrp::conda {

namespace {

// Enough room that the line limit, not the byte limit, decides for ordinary messages, while a
// flood of output is cut before it is kept.
constexpr size_t kKeepBytes = 2 * kMaxTailBytes;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

void ErrorTail::Append(std::string_view bytes) {
  if (bytes.size() >= kKeepBytes) {
    kept_.assign(bytes.substr(bytes.size() - kKeepBytes));
    cut_ = true;
    return;
  }
  kept_.append(bytes);
  if (kept_.size() > kKeepBytes) {
    kept_.erase(0, kept_.size() - kKeepBytes);
    cut_ = true;
  }
}

std::string ErrorTail::Text() const {
  std::string_view text = kept_;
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
  const auto blank = [](std::string_view l) { return std::ranges::all_of(l, isSpace); };
  while (!lines.empty() && blank(lines.back())) {
    lines.pop_back();
  }
  size_t first = lines.size() > kMaxTailLines ? lines.size() - kMaxTailLines : 0;
  while (first < lines.size() && blank(lines[first])) {
    ++first;
  }
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) {
      out += '\n';
    }
    out += lines[i];
  }
  out = MaskCredentials(out);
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
