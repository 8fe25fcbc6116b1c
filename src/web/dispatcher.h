// The request dispatcher: builds every service once, registers the configured request paths
// with the stream transport, serves the one request of this process and writes its response.
//
// A service that cannot be built ends the run before the request is read (its error is
// returned, nothing is written); an unreadable request is answered with 500, an unknown path
// with 404 "ErrInvalidPluginPath"; the error of writing the response is returned.
#pragma once

#include "base/error.h"
#include "config/plugin_config.h"

namespace qrp::web {

// Serves exactly one request from standard input to standard output.
[[nodiscard]] ErrorPtr StartProcess(const config::PluginConfig& cfg);

} // namespace qrp::web
