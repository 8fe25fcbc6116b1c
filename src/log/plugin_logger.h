// The plugin's own logger: text records on standard error, registered under the process name.
// main calls CreateFromInitialConfig first (INFO) and UpdateLogger once the configuration is
// read; both install the logger as PluginLog(). They fail with
// "error while initializing a logger: ..." and then leave PluginLog() as it was.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "log/level.h"

namespace qrp::log {

[[nodiscard]] ErrorPtr CreateFromInitialConfig();
// level, maxSizeMB and maxBackups are the configuration's "logLevel", "maxLogFileSizeInMB" and
// "oldLogFileToKeep".
[[nodiscard]] ErrorPtr UpdateLogger(LogLevel level, int64_t maxSizeMB, int64_t maxBackups);

} // namespace qrp::log
