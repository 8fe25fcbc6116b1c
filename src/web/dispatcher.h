// The request dispatcher: builds every service once, registers the configured request paths
// with the stream transport, serves the one request of this process and writes its response.
//
// A service that cannot be built ends the run before the request is read (its error is
// returned, nothing is written); an unreadable request is answered with 500, an unknown path
// with 404 "ErrInvalidPluginPath"; the error of writing the response is returned.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "config/plugin_config.h"
#include "protocol/message.h"
#include "protocol/server.h"
#include "rpa/executor.h"
#include "web/conda_handler.h"
#include "web/rpa_handler.h"

namespace qrp::web {

// The transport the dispatcher serves the request through.
using ProtocolServer = protocol::Server;

class Server {
public:
  Server(const config::PluginConfig& config, std::unique_ptr<ProtocolServer> server);

  // Builds the services (agent service, run key, environment manager, pipeline, handlers) in
  // that order and registers the execute, install and uninstall routes. The first failure is
  // returned unchanged.
  [[nodiscard]] ErrorPtr registerRoutes();
  // Receives the request, calls its handler (or answers 500 / 404 itself) and sends the
  // response; returns the error of sending it.
  [[nodiscard]] ErrorPtr handleRequest();
  // After the response: the run's folders go and the work root is swept, for at most `bound`;
  // nothing is swept in a deployment the folder check refuses.
  void finishAfterResponse(std::chrono::seconds bound);

private:
  const config::PluginConfig& config_;
  std::unique_ptr<ProtocolServer> server_;
  std::shared_ptr<RpaHandler> rpaHandler_;
  std::shared_ptr<CondaHandler> condaHandler_;
  std::shared_ptr<rpa::BaseExecutor> pipeline_;
  // Registered with the transport by address: they live as long as the server.
  std::array<protocol::Route, 3> routes_;
};

// Makes the server for the process: the HTTP transport over standard input and output.
// Replaceable, so that tests can serve from and to memory.
extern std::function<std::unique_ptr<Server>(const config::PluginConfig&)> newServer;

// How long the removals after the response may take; what is left is swept by a later request.
inline constexpr std::chrono::seconds AfterResponseBound{10};

// Serves exactly one request from standard input to standard output, calls closeOutput (when
// given) so that the agent sees the response end, and then removes what the request leaves
// (Server::finishAfterResponse). When a timed-out bot run is still finishing after that, the
// process ends right there (see EndProcess) rather than returning under the running worker.
[[nodiscard]] ErrorPtr StartProcess(const config::PluginConfig& cfg,
                                    const std::function<void()>& closeOutput = {});

// An error response made by the dispatcher itself ("text/plain", the error's text as body and
// in "Tessarine-Plugin-Error-Code"), with the given transaction identifier; logged.
[[nodiscard]] protocol::Response createErrorResponse(std::string_view transactionID,
                                                     protocol::ResponseStatus status,
                                                     const ErrorPtr& err);

// Flushes standard output and the log, then ends the process at once with exitCode, without
// running exit-time destructors: a bot-run worker that outlived its time limit may still be
// using them.
[[noreturn]] void EndProcess(int exitCode);

} // namespace qrp::web
