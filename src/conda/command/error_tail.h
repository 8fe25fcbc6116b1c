// The end of a failed micromamba command's error output: micromamba says why it failed only
// there ("does not exist (perhaps a typo or a missing channel)", the conflict tree, "Couldn't
// resolve host", "Cannot activate, prefix does not exist at: ..."), while the process's own
// failure says only "exit status 1". The tail goes to the log and, through WithErrorTail, into
// the error the request answers with.
//
// The tail is bounded (the last kMaxTailLines lines, at most kMaxTailBytes bytes) and the
// credentials a channel address can carry (user:password@ and conda's /t/<token>/) are masked,
// since the log and the answer are read by people who must not get them. micromamba 2.x wraps
// its errors in a "Backtrace" block of 25 to 70 configuration trace and debug lines; the block's
// markers and its trace, debug and info lines are not kept, so the error lines inside it are what
// the tail shows. Nothing here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::conda {

inline constexpr size_t kMaxTailBytes = 4096;
inline constexpr size_t kMaxTailLines = 20;

// Keeps the end of a stream fed in pieces of any size; memory stays bounded by the limits.
class ErrorTail {
public:
  void Append(std::string_view bytes);
  // The kept end: whole lines only where the byte limit cut one (CR LF read as LF, no empty
  // lines at either end, no Backtrace block noise), credentials masked.
  [[nodiscard]] std::string Text() const;

private:
  // Which lines are kept, line by line: everything outside a Backtrace block; inside one, the
  // entries of level warning, error and critical with their continuation lines.
  struct Filter {
    bool inBacktrace = false;
    bool keepingEntry = true; // whether the continuation lines of the last entry are kept
    [[nodiscard]] bool Keeps(std::string_view line);
  };
  void endLine();

  std::string kept_;        // the kept lines, masked, each ended by a line feed
  std::string partial_;     // the line being read; only its end when it is over-long
  bool cut_ = false;        // bytes were dropped before kept_
  bool partialCut_ = false; // bytes were dropped before partial_
  Filter filter_;
};

// The tail of a whole text (ErrorTail fed at once).
[[nodiscard]] std::string TailOf(std::string_view text);

// Masks user:password@ in addresses and conda's /t/<token>/ path element.
[[nodiscard]] std::string MaskCredentials(std::string_view text);

// The tail as one line for an error's text: each line's surrounding blanks dropped, runs of
// blanks made one, control characters shown as blanks, the lines joined with " | ". The text is
// written into log lines as it is, so it holds no line break.
[[nodiscard]] std::string OneLineTail(std::string_view tail);

// err with the tail in its text ("<err>; micromamba's error output ends with: <tail>"), the
// tail made one line (OneLineTail); err itself when the tail is empty. The cause chain is err's.
[[nodiscard]] ErrorPtr WithErrorTail(ErrorPtr err, std::string_view tail);

// Logs at Error, as one record, that the micromamba step `what` failed with err and what its
// error output ended with (quoted, so line breaks show as \n), or that it printed nothing there.
void LogMicromambaFailure(std::string_view transaction, std::string_view what, const ErrorPtr& err,
                          std::string_view tail);

} // namespace qrp::conda
