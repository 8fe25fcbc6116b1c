// The process-wide registry of named loggers. It starts with "Discard-Logger" (destination
// DISCARD) and only grows; loggers live until the process ends.
//
// Create fails (returning the registered logger with the error) when the name is taken;
// GetViaName aborts the process for a name that is neither registered nor the process name,
// which is a programming error. Opening an output or building the backend never fails a call:
// such a logger writes nowhere.
#pragma once

#include <string_view>

#include "base/error.h"
#include "log/config.h"
#include "log/log.h"

namespace qrp::log {

inline constexpr std::string_view DiscardLoggerName = "Discard-Logger";

struct CreateResult {
  LogPtr log;
  ErrorPtr err;
};

// Registers a new logger under config.Name (the process name when empty). When the name is
// taken: the registered logger, unchanged, and "LoggerAlreadyInitialized for name :: %s and
// File :: %s".
[[nodiscard]] CreateResult Create(const Config& config);
// Reconfigures the logger registered under config.Name in place (every holder sees the new
// configuration; its host name is kept), or creates it. Call while no other thread logs
// through it.
[[nodiscard]] CreateResult Update(const Config& config);
// The logger registered under the process name (created with an empty configuration if
// missing).
[[nodiscard]] LogPtr Get();
// The logger registered under name (empty: the process name). See the file comment.
[[nodiscard]] LogPtr GetViaName(std::string_view name);

} // namespace qrp::log
