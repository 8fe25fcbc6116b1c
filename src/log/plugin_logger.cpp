#include "log/plugin_logger.h"

#include "base/format.h"
#include "log/config.h"
#include "log/log.h"
#include "log/registry.h"

namespace qrp::log {
namespace {

constexpr const char* pluginServiceName = "RPA-PLUGIN";

} // namespace

ErrorPtr CreateFromInitialConfig() {
  Config c;
  c.MaxSize = 10;
  c.MaxBackups = 1;
  c.ServiceName = pluginServiceName;
  c.LogLevel = LevelInfo;
  c.Destination = DestinationStderr;
  CreateResult created = Create(c);
  if (created.err) {
    return Errorf("error while initializing a logger: %s", created.err->Text());
  }
  SetPluginLog(created.log);
  return nullptr;
}

ErrorPtr UpdateLogger(LogLevel level, int64_t maxSizeMB, int64_t maxBackups) {
  Config c;
  c.MaxSize = maxSizeMB;
  c.MaxBackups = maxBackups;
  c.ServiceName = pluginServiceName;
  c.LogLevel = level;
  c.Destination = DestinationStderr;
  CreateResult updated = Update(c);
  if (updated.err) {
    return Errorf("error while initializing a logger: %w", updated.err);
  }
  SetPluginLog(updated.log);
  return nullptr;
}

} // namespace qrp::log
