#include "config/loader.h"

#include <optional>

#include "base/error_catalogue.h"
#include "base/format.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/transaction.h"
#include "log/log.h"

namespace qrp::config {
namespace {

// Written once on the main thread at start, read everywhere afterwards.
std::optional<PluginConfig>& processConfig() {
  static std::optional<PluginConfig> cfg;
  return cfg;
}

void readSections(JsonFieldReader& r, PluginConfig& cfg) {
  r.Object("agentPath", "AgentPath", [&](JsonFieldReader& a) {
    a.Text("configPath", cfg.AgentPath.ConfigPath);
    a.Text("keyPasswordFile", cfg.AgentPath.KeyPasswordFile);
  });
  r.Object("pluginPath", "PluginPath", [&](JsonFieldReader& p) {
    p.Text("rpaExecute", cfg.PluginPath.RPAExecute);
    p.Text("install", cfg.PluginPath.Install);
    p.Text("uninstall", cfg.PluginPath.Uninstall);
  });
  r.Object("brokerPath", "BrokerPath",
           [&](JsonFieldReader& b) { b.Text("executionResult", cfg.BrokerPath.ExecutionResult); });
  r.Object("conda", "Conda", [&](JsonFieldReader& c) {
    c.Text("version", cfg.Conda.Version);
    c.Text("downloadPath", cfg.Conda.DownloadPath);
    c.Text("downloadURL", cfg.Conda.DownloadURL);
    c.Text("installerHashSum", cfg.Conda.InstallerHashSum);
    c.Text("installationPath", cfg.Conda.InstallationPath);
    c.Object("executor", "Executor", [&](JsonFieldReader& e) {
      e.Text("condaFileName", cfg.Conda.Executor.CondaFileName);
      e.Text("scriptFileName", cfg.Conda.Executor.ScriptFileName);
      e.Text("workDirectory", cfg.Conda.Executor.WorkDir);
      e.Text("outputDirectory", cfg.Conda.Executor.OutputDir);
      e.Int("botEnvCacheSize", cfg.Conda.Executor.BotEnvCacheSize);
    });
    c.Text("baseDependencies", cfg.Conda.BaseDependencies);
  });
  // The level decodes its own raw token and never fails (unknown texts and null give INFO).
  r.Raw("logLevel", [&](const nlohmann::json& v) {
    // Only a JSON string can name a level; any array or object reads as INFO unwritten.
    cfg.LogLevel = v.is_structured() ? log::LevelInfo : log::LogLevelFromJSON(v.dump());
  });
  r.Int("maxLogFileSizeInMB", cfg.MaxLogFileSizeInMB);
  r.Int("oldLogFileToKeep", cfg.OldLogFileToKeep);
}

} // namespace

Result<PluginConfig> DecodePluginConfig(std::string_view bytes) {
  auto doc = ParseFirstJSONValue(bytes);
  if (!doc) {
    return Fail(doc.error());
  }
  if (doc->is_null()) {
    // Decoding null succeeds in most JSON readers but yields no settings at all; the plugin
    // cannot run without them.
    return Fail(NewError("json: config file holds null instead of a configuration object"));
  }
  if (!doc->is_object()) {
    return Fail(NewError(
        Sprintf("json: cannot unmarshal %s into value of type PluginConfig", JSONKindName(*doc))));
  }
  PluginConfig cfg;
  JsonFieldReader reader(*doc, "PluginConfig");
  readSections(reader, cfg);
  if (ErrorPtr err = reader.Err()) {
    return Fail(err);
  }
  return cfg;
}

Result<const PluginConfig*> ReadFromJSON(const std::string& path) {
  auto& log = log::PluginLog();
  const std::string txn = CurrentTransaction();
  log.Debug(txn, "Looking for JSON config file (%s)", path);
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    log.Error(txn, "Unable to Parse Data", "Reading configuration from JSON (%s) failed: %s\n",
              path, bytes.error());
    return Fail(NewServiceError(std::string(codes::ConfigFileError),
                                std::string(messages::config_file::ReadConfigFile), bytes.error()));
  }
  auto cfg = DecodePluginConfig(*bytes);
  if (!cfg) {
    log.Error(txn, "Unable to Parse Data", "Reading configuration from JSON (%s) failed: %s\n",
              path, cfg.error());
    return Fail(NewServiceError(std::string(codes::ConfigFileError),
                                std::string(messages::config_file::DecodeConfigFile), cfg.error()));
  }
  processConfig() = std::move(*cfg);
  log.Debug(txn, "Configuration has been read from JSON (%s) successfully\n", path);
  return &*processConfig();
}

Result<const PluginConfig*> Load(const std::string& path) {
  if (processConfig()) {
    return &*processConfig();
  }
  return ReadFromJSON(path);
}

} // namespace qrp::config
