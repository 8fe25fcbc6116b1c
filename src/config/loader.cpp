#include "config/loader.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/error_catalogue.h"
#include "base/format.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/transaction.h"
#include "config/absolute_paths.h"
#include "config/unreadable_json.h"
#include "log/log.h"

namespace qrp::config {
namespace {

// Written once on the main thread at start, read everywhere afterwards.
std::optional<PluginConfig>& processConfig() {
  static std::optional<PluginConfig> cfg;
  return cfg;
}

// Reads the fields of one record; a value that the masking of unreadable tokens replaced is
// refused with its reason before the field's own reading (whose type error would misname it).
class FieldReader {
public:
  FieldReader(JsonFieldReader& r, std::string path) : r_(r), path_(std::move(path)) {}

  void Text(std::string_view key, std::string& field) {
    if (readable(key)) {
      r_.Text(key, field);
    }
  }
  void Int(std::string_view key, int64_t& field) {
    if (readable(key)) {
      r_.Int(key, field);
    }
  }
  void Object(std::string_view key, std::string_view typeName,
              const std::function<void(FieldReader&)>& fill) {
    r_.Object(key, typeName, [&](JsonFieldReader& nested) {
      FieldReader inner(nested, path_ + "." + std::string(key));
      fill(inner);
    });
  }
  // The raw value (also a null), after the same check.
  void Raw(std::string_view key, const std::function<void(const nlohmann::json&)>& take) {
    if (readable(key)) {
      r_.Raw(key, take);
    }
  }

private:
  bool readable(std::string_view key) {
    bool ok = true;
    r_.Raw(key, [&](const nlohmann::json& v) {
      if (auto reason = UnreadableReason(v)) {
        ok = false;
        r_.SetError(
            NewError(Sprintf("json: cannot read field %s.%s: it holds %s", path_, key, *reason)));
      }
    });
    return ok;
  }

  JsonFieldReader& r_;
  std::string path_;
};

void readSections(FieldReader& r, PluginConfig& cfg) {
  r.Object("agentPath", "AgentPath", [&](FieldReader& a) {
    a.Text("configPath", cfg.AgentPath.ConfigPath);
    a.Text("keyPasswordFile", cfg.AgentPath.KeyPasswordFile);
  });
  r.Object("pluginPath", "PluginPath", [&](FieldReader& p) {
    p.Text("rpaExecute", cfg.PluginPath.RPAExecute);
    p.Text("install", cfg.PluginPath.Install);
    p.Text("uninstall", cfg.PluginPath.Uninstall);
  });
  r.Object("brokerPath", "BrokerPath",
           [&](FieldReader& b) { b.Text("executionResult", cfg.BrokerPath.ExecutionResult); });
  r.Object("conda", "Conda", [&](FieldReader& c) {
    c.Text("version", cfg.Conda.Version);
    c.Text("downloadPath", cfg.Conda.DownloadPath);
    c.Text("downloadURL", cfg.Conda.DownloadURL);
    c.Text("installerHashSum", cfg.Conda.InstallerHashSum);
    c.Text("installationPath", cfg.Conda.InstallationPath);
    c.Object("executor", "Executor", [&](FieldReader& e) {
      e.Text("condaFileName", cfg.Conda.Executor.CondaFileName);
      e.Text("scriptFileName", cfg.Conda.Executor.ScriptFileName);
      e.Text("workDirectory", cfg.Conda.Executor.WorkDir);
      e.Text("outputDirectory", cfg.Conda.Executor.OutputDir);
      e.Int("botEnvCacheSize", cfg.Conda.Executor.BotEnvCacheSize);
      e.Int("maxResultFileSizeInMB", cfg.Conda.Executor.MaxResultFileSizeInMB);
      e.Int("maxResponseSizeInMB", cfg.Conda.Executor.MaxResponseSizeInMB);
      e.Int("envLockTimeoutInSeconds", cfg.Conda.Executor.EnvLockTimeoutInSeconds);
      e.Int("prepareTimeoutInSeconds", cfg.Conda.Executor.PrepareTimeoutInSeconds);
      e.Int("pauseAfterRunInSeconds", cfg.Conda.Executor.PauseAfterRunInSeconds);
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
  // Keys the plugin does not read are ignored, whatever they hold: content the parser would
  // refuse is masked first and refused only where it is read.
  auto doc = ParseFirstJSONValue(MaskUnreadableTokens(bytes));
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
  FieldReader fields(reader, "PluginConfig");
  readSections(fields, cfg);
  if (ErrorPtr err = reader.Err()) {
    return Fail(err);
  }
  // A deployed file with a huge size is read as "as much as may be" rather than refused.
  for (int64_t* mib :
       {&cfg.Conda.Executor.MaxResultFileSizeInMB, &cfg.Conda.Executor.MaxResponseSizeInMB}) {
    *mib = std::min(*mib, MaxSizeInMB);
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
  // Relative paths mean the folder the agent started the plugin in, for the bot's shell too.
  if (ErrorPtr err = MakePathsAbsolute(*cfg)) {
    log.Error(txn, "Unable to Parse Data", "Reading configuration from JSON (%s) failed: %s\n",
              path, err);
    return Fail(NewServiceError(std::string(codes::ConfigFileError),
                                "failed to make config paths absolute", err));
  }
  auto& stored = processConfig();
  stored = std::move(*cfg);
  log.Debug(txn, "Configuration has been read from JSON (%s) successfully\n", path);
  return &*stored;
}

Result<const PluginConfig*> Load(const std::string& path) {
  if (const auto& loaded = processConfig(); loaded) {
    return &*loaded;
  }
  return ReadFromJSON(path);
}

} // namespace qrp::config
