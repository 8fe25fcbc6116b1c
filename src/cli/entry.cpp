#include "cli/entry.h"

#include <optional>

#include "base/format.h"
#include "base/transaction.h"
#include "cli/app.h"
#include "cli/service_init.h"
#include "log/log.h"

namespace qrp::cli {
namespace {

// Writes a start-up failure as the system's text, with no line break, and yields exit code 1.
int failStartup(std::ostream& out, std::string_view format, const ErrorPtr& err) {
  out << Sprintf(format, err);
  out.flush();
  return 1;
}

} // namespace

int RunProcess(std::vector<std::string> args, std::ostream& out, const Hooks& hooks) {
  if (hooks.isUninstallCommand(args)) {
    hooks.rewriteUninstallArgs(args);
  }
  if (ErrorPtr err = hooks.createInitialLogger()) {
    return failStartup(out, "error while creating default logger: %s", err);
  }

  // Set by the main action when the process must end with that code (start-up failures and the
  // uninstall mode); the application has nothing left to do after its action returns.
  std::optional<int> exitCode;

  // The positional arguments CLI11 hands over are not used: positions are taken from the whole
  // (possibly rewritten) argument vector.
  const Execute execute = [&](const std::vector<std::string>&) -> ErrorPtr {
    ServiceInit& holder = ServiceInitFactoryImpl{}.GetServiceInit();
    holder.SetupOsArgs(kDefaultConfigPath, kDefaultLogPath, args, 1, 2);

    auto cfg = hooks.loadConfig(holder.GetConfigPath());
    if (!cfg) {
      exitCode = failStartup(out, "error while reading config: %s", cfg.error());
      return nullptr;
    }
    if (ErrorPtr err = hooks.updateLogger(**cfg)) {
      exitCode = failStartup(out, "error while updating logger: %s", err);
      return nullptr;
    }
    if (hooks.isUninstallCommand(args)) {
      exitCode = hooks.runUninstallMode(**cfg);
      return nullptr;
    }

    log::PluginLog().Info(CurrentTransaction(), "Starting %s", "RPA-PLUGIN");
    if (ErrorPtr err = hooks.startProcess(**cfg)) {
      log::PluginLog().Error(CurrentTransaction(), "Response Failure",
                             "Error while sending response %s:", err);
      return err;
    }
    return nullptr;
  };

  ErrorPtr err = Create(execute, args, AppOutput{out, hooks.closeStandardOutput});
  if (exitCode) {
    return *exitCode;
  }
  if (err) {
    log::PluginLog().Error(CurrentTransaction(), "Request Error", "Unable to process Request %+v",
                           err);
  }
  return 0;
}

} // namespace qrp::cli
