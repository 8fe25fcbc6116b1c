// The end of a failed micromamba command's error output, for the log: micromamba says why it
// failed only there ("Cannot activate, prefix does not exist at: ..."), while the error the
// plugin returns keeps its fixed text ("exit status 1").
//
// The tail is bounded (the last kMaxTailLines lines, at most kMaxTailBytes bytes) and the
// credentials a channel address can carry (user:password@ and conda's /t/<token>/) are masked,
// since the log is read by people who must not get them. Nothing here fails.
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
  // lines at either end), credentials masked.
  [[nodiscard]] std::string Text() const;

private:
  std::string kept_;
  bool cut_ = false; // bytes were dropped before kept_
};

// The tail of a whole text (ErrorTail fed at once).
[[nodiscard]] std::string TailOf(std::string_view text);

// Masks user:password@ in addresses and conda's /t/<token>/ path element.
[[nodiscard]] std::string MaskCredentials(std::string_view text);

// Logs at Error, as one record, that the micromamba step `what` failed with err and what its
// error output ended with (quoted, so line breaks show as \n), or that it printed nothing there.
void LogMicromambaFailure(std::string_view transaction, std::string_view what, const ErrorPtr& err,
                          std::string_view tail);

} // namespace qrp::conda
