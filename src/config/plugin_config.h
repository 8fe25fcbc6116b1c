// The plugin's settings, read once per process from its JSON configuration file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "log/level.h"

namespace qrp::config {

struct AgentPath {
  std::string ConfigPath;      // "configPath": the agent core configuration file
  std::string KeyPasswordFile; // "keyPasswordFile": file holding the password of the agent key
};

struct PluginPath {
  std::string RPAExecute; // "rpaExecute"
  std::string Install;    // "install"
  std::string Uninstall;  // "uninstall"
};

struct BrokerPath {
  std::string ExecutionResult; // "executionResult"
};

struct BotRunSettings {
  std::string CondaFileName;  // "condaFileName"
  std::string ScriptFileName; // "scriptFileName"
  std::string WorkDir;        // "workDirectory"
  std::string OutputDir;      // "outputDirectory" (carried, not read)
  // "botEnvCacheSize": how many bot environments are kept between runs, keyed by their
  // environment file; 0 (or less, or absent) keeps none: one environment per run, removed after.
  int64_t BotEnvCacheSize = 0;
  // "maxResultFileSizeInMB": a result file larger than this is left out; absent, null or not
  // above 0: 256. Clamped to MaxSizeInMB at load.
  int64_t MaxResultFileSizeInMB = 0;
  // "maxResponseSizeInMB": what one execute answer may carry of result files and console
  // output, counted as sent (after Base64 and JSON escaping); absent, null or not above 0:
  // DefaultMaxResponseSizeInMB. Clamped to MaxSizeInMB at load.
  int64_t MaxResponseSizeInMB = 0;
  // "envLockTimeoutInSeconds": how long a run waits for the environment lock while other
  // requests hold it (their runs in their own environments, an install) before it fails with
  // an error of its own; absent, null or not above 0: DefaultEnvLockTimeoutInSeconds. The
  // task's time limit does not count this wait.
  int64_t EnvLockTimeoutInSeconds = 0;
  // "prepareTimeoutInSeconds": how long a run's preparation (its environment's check, creation
  // and export, before the script starts) may take before it is ended with an error of its own;
  // absent, null or not above 0: DefaultPrepareTimeoutInSeconds. The wait for the environment
  // lock has its own bound and is not counted.
  int64_t PrepareTimeoutInSeconds = 0;
  // "pauseAfterRunInSeconds": the pause after the script's process has ended; absent, null or
  // negative: DefaultPauseAfterRunInSeconds; 0: none.
  int64_t PauseAfterRunInSeconds = -1;
};

inline constexpr int64_t DefaultMaxResultFileSizeInMB = 256;
inline constexpr int64_t DefaultMaxResponseSizeInMB = 512;
inline constexpr int64_t DefaultEnvLockTimeoutInSeconds = 1800;
inline constexpr int64_t DefaultPrepareTimeoutInSeconds = 3600;
inline constexpr int64_t DefaultPauseAfterRunInSeconds = 5;

// The longest time a setting or a task can ask to wait, in seconds; anything above is read as
// this: a century, far enough to never pass, near enough to keep deadline arithmetic in range.
inline constexpr int64_t MaxWaitSeconds = int64_t{100} * 365 * 24 * 3600;

// A run's bound on its wait for the environment lock: EnvLockTimeoutInSeconds, its default when
// not above 0, at most MaxWaitSeconds.
[[nodiscard]] constexpr std::chrono::seconds EnvLockTimeout(const BotRunSettings& settings) {
  const int64_t s = settings.EnvLockTimeoutInSeconds;
  return std::chrono::seconds(s <= 0 ? DefaultEnvLockTimeoutInSeconds
                                     : std::min(s, MaxWaitSeconds));
}
// A run's bound on its preparation: PrepareTimeoutInSeconds, its default when not above 0, at
// most MaxWaitSeconds.
[[nodiscard]] constexpr std::chrono::seconds PrepareTimeout(const BotRunSettings& settings) {
  const int64_t s = settings.PrepareTimeoutInSeconds;
  return std::chrono::seconds(s <= 0 ? DefaultPrepareTimeoutInSeconds
                                     : std::min(s, MaxWaitSeconds));
}
// The longest pause after a script taken as written: the run has ten minutes after its script
// for the pause and an environment's removal together before it is reported as stuck.
inline constexpr int64_t MaxPauseAfterRunInSeconds = 300;
// The pause after a run's script: PauseAfterRunInSeconds, its default when negative, at most
// MaxPauseAfterRunInSeconds.
[[nodiscard]] constexpr std::chrono::seconds PauseAfterRun(const BotRunSettings& settings) {
  const int64_t s = settings.PauseAfterRunInSeconds;
  return std::chrono::seconds(s < 0 ? DefaultPauseAfterRunInSeconds
                                    : std::min(s, MaxPauseAfterRunInSeconds));
}
// The largest size setting taken as written (1 TiB); anything above is read as this. It keeps
// the byte counts far inside 64 bits: 2^44 MiB would wrap to 0 and drop every result.
inline constexpr int64_t MaxSizeInMB = int64_t{1} << 20;

// A size setting in bytes: its default when not above 0, at most MaxSizeInMB MiB.
[[nodiscard]] constexpr uint64_t SizeSettingBytes(int64_t mib, int64_t defaultMiB) {
  const int64_t taken = mib <= 0 ? defaultMiB : (mib > MaxSizeInMB ? MaxSizeInMB : mib);
  return static_cast<uint64_t>(taken) * 1024 * 1024;
}

struct Conda {
  std::string Version;          // "version"
  std::string DownloadPath;     // "downloadPath"
  std::string DownloadURL;      // "downloadURL"
  std::string InstallerHashSum; // "installerHashSum"
  std::string InstallationPath; // "installationPath"
  BotRunSettings Executor;      // "executor"
  std::string BaseDependencies; // "baseDependencies"
};

struct PluginConfig {
  config::AgentPath AgentPath;   // "agentPath"
  config::PluginPath PluginPath; // "pluginPath"
  config::BrokerPath BrokerPath; // "brokerPath"
  config::Conda Conda;           // "conda"
  log::LogLevel LogLevel;        // "logLevel"
  int64_t MaxLogFileSizeInMB = 0;
  int64_t OldLogFileToKeep = 0;
};

} // namespace qrp::config
