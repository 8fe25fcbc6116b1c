// MakePathsAbsolute; see absolute_paths.h.
#include "config/absolute_paths.h"

#include "base/format.h"
#include "base/path.h"

namespace qrp::config {

std::array<PathSetting, 5> PathSettings(PluginConfig& cfg) {
  return {{
      {"agentPath.configPath", &cfg.AgentPath.ConfigPath},
      {"agentPath.keyPasswordFile", &cfg.AgentPath.KeyPasswordFile},
      {"conda.downloadPath", &cfg.Conda.DownloadPath},
      {"conda.installationPath", &cfg.Conda.InstallationPath},
      {"conda.executor.workDirectory", &cfg.Conda.Executor.WorkDir},
  }};
}

ErrorPtr MakePathsAbsolute(PluginConfig& cfg) {
  for (const auto& [name, field] : PathSettings(cfg)) {
    if (field->empty() || path::IsAbs(*field)) {
      continue;
    }
    auto abs = path::Abs(*field);
    if (!abs) {
      return Errorf("%s: cannot make %q absolute: %w", name, *field, abs.error());
    }
    *field = std::move(*abs);
  }
  return nullptr;
}

} // namespace qrp::config
