// The path settings of the configuration made absolute once, at load, against the folder the
// process started in: everything afterwards (the bot's shell, which starts in its run folder,
// included) sees the same places whatever its own working folder.
//
// The path settings are agentPath.configPath, agentPath.keyPasswordFile, conda.downloadPath,
// conda.installationPath and conda.executor.workDirectory; file names and the carried
// outputDirectory are left as written, and so is an empty setting (it stays "not set").
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "config/plugin_config.h"

namespace qrp::config {

// The name of each path setting and its field, in the order above.
struct PathSetting {
  std::string_view name;
  std::string* field;
};
[[nodiscard]] std::array<PathSetting, 5> PathSettings(PluginConfig& cfg);

// Makes every relative path setting absolute against the working folder and cleans it. Fails,
// naming the setting, when the working folder cannot be found out; the settings made absolute
// before that keep their new values.
[[nodiscard]] ErrorPtr MakePathsAbsolute(PluginConfig& cfg);

} // namespace qrp::config
