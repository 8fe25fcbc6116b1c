// Process entry: wires the real logger, configuration loader, dispatcher and uninstall mode
// into the testable entry (cli/entry.h) and returns its exit code.
#include <iostream>

#include "cli/entry.h"
#include "cli/process_io.h"
#include "config/loader.h"
#include "log/host.h"
#include "log/plugin_logger.h"
#include "protocol/http_server.h"
#include "protocol/standard_io.h"
#include "web/adapters.h"
#include "web/dispatcher.h"
#include "web/uninstall_mode.h"

int main(int argc, char** argv) {
  using namespace qrp;
  cli::IgnoreBrokenPipe();
  // Before anything is created: an agent started with umask 000 made every folder below the
  // micromamba root writable by everybody.
  cli::SetFileCreationMask();
  cli::ConfigureAllocator();
  std::vector<std::string> args = cli::ProcessArguments(argc, argv);
  log::SetInvocationPath(args.empty() ? std::string() : args[0]);

  cli::Hooks hooks;
  hooks.isUninstallCommand = web::IsCondaUninstallCommand;
  hooks.rewriteUninstallArgs = web::RewriteUninstallArgs;
  hooks.createInitialLogger = log::CreateFromInitialConfig;
  hooks.loadConfig = config::Load;
  hooks.updateLogger = [](const config::PluginConfig& cfg) {
    return log::UpdateLogger(cfg.LogLevel, cfg.MaxLogFileSizeInMB, cfg.OldLogFileToKeep);
  };
  hooks.runUninstallMode = [](const config::PluginConfig& cfg) -> int {
    web::RunUninstallMode(cfg);
  };
  hooks.startProcess = [](const config::PluginConfig& cfg) {
    std::shared_ptr<protocol::Server> transport = protocol::ServerHTTPFactory{}.GetServer(
        protocol::StandardIOReaderImpl{}.GetReader(), protocol::StandardIOWriterImpl{}.GetWriter());
    return web::ServeRequest(cfg, std::move(transport), cli::CloseStandardOutput);
  };
  hooks.closeStandardOutput = cli::CloseStandardOutput;
  // A timed-out bot run may still be going on a worker thread: end the process explicitly
  // (flushed, without exit-time destructors) instead of returning under it.
  web::EndProcess(cli::RunProcess(std::move(args), std::cout, hooks));
}
