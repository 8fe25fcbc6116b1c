#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/path.h"
#include "config/loader.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::config {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

constexpr const char* kFullConfig = R"({
  "agentPath": {"configPath": "../config/quorvane_agent_core_cfg.json", "keyPasswordFile": "pw.txt"},
  "pluginPath": {"rpaExecute": "/rpa/execute", "install": "/rpa/install", "uninstall": "/rpa/uninstall"},
  "brokerPath": {"executionResult": "/broker/result"},
  "conda": {
    "version": "1.5.8", "downloadPath": "../tmp/dl", "downloadURL": "http://127.0.0.1/mm.tar.bz2",
    "installerHashSum": "abc123", "installationPath": "../micromamba",
    "executor": {"condaFileName": "conda.yaml", "scriptFileName": "app.py",
                 "workDirectory": "../tmp/rpa", "outputDirectory": "Output"},
    "baseDependencies": "ZGVwcw=="
  },
  "logLevel": "debug",
  "maxLogFileSizeInMB": 10,
  "oldLogFileToKeep": 3,
  "unknownKey": {"ignored": true}
})";

TEST(ConfigDecodeTest, FillsEveryField) {
  auto cfg = DecodePluginConfig(kFullConfig);
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->AgentPath.ConfigPath, "../config/quorvane_agent_core_cfg.json");
  EXPECT_EQ(cfg->AgentPath.KeyPasswordFile, "pw.txt");
  EXPECT_EQ(cfg->PluginPath.RPAExecute, "/rpa/execute");
  EXPECT_EQ(cfg->PluginPath.Install, "/rpa/install");
  EXPECT_EQ(cfg->PluginPath.Uninstall, "/rpa/uninstall");
  EXPECT_EQ(cfg->BrokerPath.ExecutionResult, "/broker/result");
  EXPECT_EQ(cfg->Conda.Version, "1.5.8");
  EXPECT_EQ(cfg->Conda.DownloadPath, "../tmp/dl");
  EXPECT_EQ(cfg->Conda.DownloadURL, "http://127.0.0.1/mm.tar.bz2");
  EXPECT_EQ(cfg->Conda.InstallerHashSum, "abc123");
  EXPECT_EQ(cfg->Conda.InstallationPath, "../micromamba");
  EXPECT_EQ(cfg->Conda.Executor.CondaFileName, "conda.yaml");
  EXPECT_EQ(cfg->Conda.Executor.ScriptFileName, "app.py");
  EXPECT_EQ(cfg->Conda.Executor.WorkDir, "../tmp/rpa");
  EXPECT_EQ(cfg->Conda.Executor.OutputDir, "Output");
  EXPECT_EQ(cfg->Conda.BaseDependencies, "ZGVwcw==");
  EXPECT_EQ(cfg->LogLevel, log::LevelDebug);
  EXPECT_EQ(cfg->MaxLogFileSizeInMB, 10);
  EXPECT_EQ(cfg->OldLogFileToKeep, 3);
}

TEST(ConfigDecodeTest, KeyRulesNullAndTrailingText) {
  // Empty object: nothing set, the level stays unset.
  auto empty = DecodePluginConfig("{}");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->PluginPath.RPAExecute, "");
  EXPECT_EQ(empty->MaxLogFileSizeInMB, 0);
  EXPECT_FALSE(empty->LogLevel.IsSet());

  auto cfg = DecodePluginConfig(
      R"({"PLUGINPATH":{"rpaExecute":"/fold"},"pluginPath":{"RPAEXECUTE":"/x"},"conda":null,)"
      R"("MAXLOGFILESIZEINMB":null,"oldLogFileToKeep":2,"logLevel":" debug"} and then {garbage)");
  ASSERT_THAT(cfg, IsOk());
  // The exact key wins over one that differs only in letter case; inside it the case of
  // "RPAEXECUTE" does not matter.
  EXPECT_EQ(cfg->PluginPath.RPAExecute, "/x");
  EXPECT_EQ(cfg->MaxLogFileSizeInMB, 0);
  EXPECT_EQ(cfg->OldLogFileToKeep, 2);
  EXPECT_EQ(cfg->LogLevel, log::LevelInfo); // unrecognised level text reads as INFO
}

TEST(ConfigDecodeTest, WrongTypesAndNonObjectsFail) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"maxLogFileSizeInMB":"10"})",
       "json: cannot unmarshal string into field PluginConfig.maxLogFileSizeInMB of type int64"},
      {R"({"oldLogFileToKeep":1.5})",
       "json: cannot unmarshal number 1.5 into field PluginConfig.oldLogFileToKeep of type int64"},
      {R"({"conda":{"executor":{"workDirectory":7}}})",
       "json: cannot unmarshal number into field PluginConfig.conda.executor.workDirectory of "
       "type string"},
      {R"({"pluginPath":"x"})",
       "json: cannot unmarshal string into field PluginConfig.pluginPath of type PluginPath"},
      {"[1]", "json: cannot unmarshal array into value of type PluginConfig"},
      {"null", "json: config file holds null instead of a configuration object"},
  };
  for (const auto& [text, want] : cases) {
    auto cfg = DecodePluginConfig(text);
    ASSERT_FALSE(cfg.has_value()) << text;
    EXPECT_EQ(cfg.error()->Text(), want);
  }
  EXPECT_FALSE(DecodePluginConfig("{\"conda\":").has_value());
  EXPECT_FALSE(DecodePluginConfig("").has_value());
}

// Content the JSON parser refuses (a number beyond a double, a lone surrogate escape, bytes
// that are not UTF-8) fails the load only where the plugin reads it: unknown keys are ignored
// whatever they hold.
// Size settings: a value so large that its byte count would wrap (2^44 MiB is 2^64 bytes, read
// as 0 before) is lowered to the largest size taken; the bytes the run works with follow the
// documented defaults for absent, zero and negative values.
TEST(ConfigDecodeTest, SizeSettingsAreClampedAndDefaulted) {
  struct Case {
    const char* json;
    int64_t wantMiB;
    uint64_t wantFileBytes, wantResponseBytes;
  } cases[] = {
      {"", 0, 256ull << 20, 512ull << 20},
      {"null", 0, 256ull << 20, 512ull << 20},
      {"0", 0, 256ull << 20, 512ull << 20},
      {"-5", -5, 256ull << 20, 512ull << 20},
      {"3", 3, 3ull << 20, 3ull << 20},
      {"17592186044416", MaxSizeInMB, 1ull << 40, 1ull << 40}, // 2^44
      {"9223372036854775807", MaxSizeInMB, 1ull << 40, 1ull << 40},
  };
  for (const auto& c : cases) {
    std::string executor = "{}";
    if (*c.json != '\0') {
      executor = std::string(R"({"maxResultFileSizeInMB": )") + c.json +
                 R"(, "maxResponseSizeInMB": )" + c.json + "}";
    }
    auto cfg = DecodePluginConfig(R"({"conda": {"executor": )" + executor + "}}");
    ASSERT_THAT(cfg, IsOk()) << c.json;
    const BotRunSettings& e = cfg->Conda.Executor;
    EXPECT_EQ(e.MaxResultFileSizeInMB, c.wantMiB) << c.json;
    EXPECT_EQ(e.MaxResponseSizeInMB, c.wantMiB) << c.json;
    EXPECT_EQ(SizeSettingBytes(e.MaxResultFileSizeInMB, DefaultMaxResultFileSizeInMB),
              c.wantFileBytes)
        << c.json;
    EXPECT_EQ(SizeSettingBytes(e.MaxResponseSizeInMB, DefaultMaxResponseSizeInMB),
              c.wantResponseBytes)
        << c.json;
  }
}

TEST(ConfigDecodeTest, TheLockWaitBoundIsReadAndDefaulted) {
  struct Case {
    const char* json;
    std::chrono::seconds want;
  } cases[] = {
      {"", std::chrono::seconds(DefaultEnvLockTimeoutInSeconds)},
      {"0", std::chrono::seconds(DefaultEnvLockTimeoutInSeconds)},
      {"-1", std::chrono::seconds(DefaultEnvLockTimeoutInSeconds)},
      {"90", std::chrono::seconds(90)},
      // Far enough to never pass, yet a time point can still be computed from it.
      {"9223372036854775807", std::chrono::seconds(int64_t{100} * 365 * 24 * 3600)},
  };
  for (const auto& c : cases) {
    std::string executor = "{}";
    if (*c.json != '\0') {
      executor = std::string(R"({"envLockTimeoutInSeconds": )") + c.json + "}";
    }
    auto cfg = DecodePluginConfig(R"({"conda": {"executor": )" + executor + "}}");
    ASSERT_THAT(cfg, IsOk()) << c.json;
    EXPECT_EQ(EnvLockTimeout(cfg->Conda.Executor), c.want) << c.json;
  }
}

TEST(ConfigDecodeTest, UnreadableContentFailsOnlyInTheValuesThePluginReads) {
  const struct {
    const char* name;
    std::string token;
    const char* reason;
  } kinds[] = {
      {"number out of range", "1e400", "a number out of range"},
      {"negative number out of range", "-" + std::string(400, '9'), "a number out of range"},
      {"lone high surrogate", R"("a\ud800b")", "a lone UTF-16 surrogate"},
      {"lone low surrogate", R"("\udc00")", "a lone UTF-16 surrogate"},
      {"reversed pair", R"("\udc00\ud800")", "a lone UTF-16 surrogate"},
      {"invalid UTF-8", "\"caf\xe9\"", "invalid UTF-8"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid UTF-8"},
      {"overlong slash", "\"\xc0\xaf\"", "invalid UTF-8"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string unread = R"({"vendorNotes": )" + k.token +
                               R"(, "conda": {"version": "1.5.8", "extra": [)" + k.token +
                               R"(, {"deep": )" + k.token + R"(}], )" +
                               R"("executor": {"condaFileName": "conda.yaml", "comment": )" +
                               k.token + R"(}}, "maxLogFileSizeInMB": 7})";
    auto cfg = DecodePluginConfig(unread);
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->Conda.Version, "1.5.8");
    EXPECT_EQ(cfg->Conda.Executor.CondaFileName, "conda.yaml");
    EXPECT_EQ(cfg->MaxLogFileSizeInMB, 7);

    const std::pair<std::string, std::string> read[] = {
        {R"({"conda": {"executor": {"scriptFileName": )" + k.token + "}}}",
         "PluginConfig.conda.executor.scriptFileName"},
        {R"({"maxLogFileSizeInMB": )" + k.token + "}", "PluginConfig.maxLogFileSizeInMB"},
        {R"({"LOGLEVEL": )" + k.token + "}", "PluginConfig.logLevel"},
    };
    for (const auto& [text, field] : read) {
      auto refused = DecodePluginConfig(text);
      ASSERT_FALSE(refused.has_value()) << text;
      EXPECT_EQ(refused.error()->Text(),
                "json: cannot read field " + field + ": it holds " + k.reason);
    }
  }
  // A key that is itself unreadable is an unknown key; text after the first value is not read.
  auto cfg = DecodePluginConfig("{\"\xff\": 1, \"oldLogFileToKeep\": 2} \"\xff\" 1e999");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->OldLogFileToKeep, 2);
  // Valid escapes and characters pass unchanged.
  cfg = DecodePluginConfig(R"({"conda": {"version": "\ud83d\ude00 caf)"
                           "\xc3\xa9"
                           R"( \u00e9\"\\"}})");
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->Conda.Version, "\xf0\x9f\x98\x80 caf\xc3\xa9 \xc3\xa9\"\\");
}

TEST(ConfigFileTest, ReadFromJSONReportsServiceErrors) {
  testing::TempDir dir;
  testing::LogCapture logs(log::LevelTrace);

  auto missing = ReadFromJSON(dir.Path("nope.json"));
  ASSERT_FALSE(missing.has_value());
  auto se = AsError<ServiceError>(missing.error());
  ASSERT_TRUE(se);
  EXPECT_EQ(se->ErrorCode(), "ConfigFileError");
  EXPECT_EQ(se->ErrorMessage(), "failed to read config file");
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_TRUE(logs.Contains("Unable to Parse Data"));
  EXPECT_TRUE(
      logs.Contains("Reading configuration from JSON (" + dir.Path("nope.json") + ") failed: "));

  for (const char* bad : {R"({"maxLogFileSizeInMB":"5"})", "null", "{"}) {
    auto r = ReadFromJSON(dir.Write("bad.json", bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r, HasErrorText(StartsWith(
                       "code: ConfigFileError, message: failed to decode config file, error: ")));
  }
}

TEST(ConfigFileTest, LoadReadsOnceThenKeepsTheConfiguration) {
  testing::TempDir dir;
  testing::LogCapture logs(log::LevelTrace);
  const std::string first = dir.Write("a.json", R"({"pluginPath":{"rpaExecute":"/a"}})");
  const std::string second = dir.Write("b.json", R"({"pluginPath":{"rpaExecute":"/b"}})");

  auto a = Load(first);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ((*a)->PluginPath.RPAExecute, "/a");
  EXPECT_TRUE(logs.Contains("Looking for JSON config file (" + first + ")"));
  EXPECT_TRUE(logs.Contains("Configuration has been read from JSON (" + first + ") successfully"));

  auto b = Load(second);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(*b, *a);
  EXPECT_EQ((*b)->PluginPath.RPAExecute, "/a");
}

// The agent starts the plugin in some folder; a bot's shell starts in its run folder. Relative
// path settings mean the former, so they are fixed at load.
TEST(ConfigFileTest, RelativePathSettingsBecomeAbsoluteAgainstTheStartFolder) {
  testing::TempDir dir;
  const std::string start = dir.Path("agent/bin");
  std::filesystem::create_directories(start);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(start);
  const std::string absolute = dir.Path("mm");
  const nlohmann::json file = {
      {"agentPath", {{"configPath", "../config/core.json"}, {"keyPasswordFile", ""}}},
      {"conda",
       {{"downloadPath", "dl"},
        {"installationPath", absolute},
        {"executor",
         {{"workDirectory", "./tmp/../rpa"},
          {"condaFileName", "conda.yaml"},
          {"scriptFileName", "app.py"},
          {"outputDirectory", "Output"}}}}}};
  auto cfg = ReadFromJSON(dir.Write("cfg.json", file.dump()));
  std::filesystem::current_path(before);
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ((*cfg)->AgentPath.ConfigPath, path::Join({dir.Path("agent"), "config", "core.json"}));
  EXPECT_EQ((*cfg)->AgentPath.KeyPasswordFile, "") << "an unset path stays unset";
  EXPECT_EQ((*cfg)->Conda.DownloadPath, path::Join({start, "dl"}));
  EXPECT_EQ((*cfg)->Conda.InstallationPath, absolute);
  EXPECT_EQ((*cfg)->Conda.Executor.WorkDir, path::Join({start, "rpa"}));
  EXPECT_EQ((*cfg)->Conda.Executor.CondaFileName, "conda.yaml") << "a file name is no path";
  EXPECT_EQ((*cfg)->Conda.Executor.OutputDir, "Output");
}

} // namespace
} // namespace qrp::config
