// Runs a prepared process to its end and captures both of its output streams: each line is
// logged at Debug, and the texts go into the task's ExecutionDetails when one is given. A run
// without ExecutionDetails is one of micromamba's own steps (an env creation or removal): when
// it fails, the end of its error output is logged at Error and put into the error's text
// (error_tail.h), since nobody else gets to see it.
//
// Run fails with a ("CondaError", ...) service error when a pipe cannot be made ("failed to
// read command stdout" / "failed to read command stderr"), the process cannot be started
// ("failed to start command execution"), or waiting fails or the exit status is not zero
// ("failed to execute command"); the captured texts stay set on failure.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "conda/services.h"

namespace qrp::process {
class PipeReader;
}

namespace qrp::conda {

class ErrorTail;

// The longest line a stream may hold; a longer one is cut to this length.
inline constexpr size_t kMaxCapturedLineBytes = 65536;
// The most a stream's captured lines may hold in all. The bot (and the session user, who can
// write into its output) decides how much it prints, and the plugin keeps all of it in memory
// and in its answer; past this the capture ends.
inline constexpr size_t kMaxCapturedStreamBytes = size_t{16} * 1024 * 1024;

class ContextCmd final : public ContextProcessor {
public:
  [[nodiscard]] ErrorPtr Run(std::string_view transaction, process::Cmd& cmd,
                             const std::shared_ptr<task::ExecutionDetails>& details) override;
};

// Reads one stream to its end. Lines are cut at line feeds (a carriage return before the line
// feed is dropped; a last line without one counts), each is logged at Debug unchanged, and the
// result is every line followed by one blank. A line longer than kMaxCapturedLineBytes keeps its
// first kMaxCapturedLineBytes bytes (said once per stream at Warn) and the reading goes on with
// the next line. At a line that would take the result past kMaxCapturedStreamBytes (said at
// Warn) the capture stops and the rest of the stream is read and discarded, so that the child
// never blocks on a full pipe. A read error ends the reading silently.
// Every line read is also fed to `tail` when one is given (followed by a line feed), the lines
// past the capture's limits included.
[[nodiscard]] std::string logFromScanner(std::string_view transaction, process::PipeReader& stream,
                                         ErrorTail* tail = nullptr);

} // namespace qrp::conda
