#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "base/read_file.h"
#include "cli/entry.h"
#include "cli/version_build_sha.h"
#include "cli/version_info.h"
#include "config/loader.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::cli {
namespace {

using ::qrp::testing::IsOk;
using ::testing::HasSubstr;

// Records what the entry asked of its collaborators; each step can be made to fail.
struct Fixture {
  std::vector<std::string> calls;
  std::string loadedPath;
  ErrorPtr loggerError, updateError, startError;
  config::PluginConfig cfg;
  int uninstallCode = 0;
  bool stdoutClosed = false;

  Hooks hooks() {
    Hooks h;
    h.isUninstallCommand = [](const std::vector<std::string>& a) {
      return a.size() > 3 && a[3] == "uninstallconda";
    };
    h.rewriteUninstallArgs = [this](std::vector<std::string>& a) {
      calls.push_back("rewrite");
      a = {a[0], "/opt/rpa/rpa_agent_plugin_cfg.json", "/opt/log/rpa_plugin.log", "uninstallconda"};
    };
    h.createInitialLogger = [this] {
      calls.push_back("logger");
      return loggerError;
    };
    h.loadConfig = [this](const std::string& path) -> Result<const config::PluginConfig*> {
      calls.push_back("load");
      loadedPath = path;
      return &cfg;
    };
    h.updateLogger = [this](const config::PluginConfig& c) {
      calls.push_back("update");
      EXPECT_EQ(&c, &cfg);
      return updateError;
    };
    h.runUninstallMode = [this](const config::PluginConfig& c) {
      calls.push_back("uninstall");
      EXPECT_EQ(&c, &cfg);
      return uninstallCode;
    };
    h.startProcess = [this](const config::PluginConfig& c) {
      calls.push_back("start");
      EXPECT_EQ(&c, &cfg);
      return startError;
    };
    h.closeStandardOutput = [this] { stdoutClosed = true; };
    return h;
  }

  int run(std::vector<std::string> args, std::string* out = nullptr) {
    std::ostringstream os;
    const int code = RunProcess(std::move(args), os, hooks());
    if (out) {
      *out = os.str();
    }
    return code;
  }
};

using Calls = std::vector<std::string>;

TEST(EntryTest, PluginModeServesOneRequest) {
  testing::LogCapture logs(log::LevelTrace);
  Fixture f;
  std::string out;
  EXPECT_EQ(f.run({"/opt/rpa/plugin", "cfg.json", "plugin.log"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.calls, (Calls{"logger", "load", "update", "start"}));
  EXPECT_EQ(f.loadedPath, "cfg.json");
  EXPECT_TRUE(logs.Contains("Starting RPA-PLUGIN"));
}

TEST(EntryTest, ConfigurationPathFromEntryOneOrDefault) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"plugin"}, "rpa_agent_plugin_cfg.json"},
      {{"plugin", ""}, "rpa_agent_plugin_cfg.json"},
      {{"plugin", "", "x.log"}, "rpa_agent_plugin_cfg.json"},
      {{"plugin", "version"}, "version"}, // only "Version" is the command
      {{"plugin", "cfg.json", "Version"}, "cfg.json"},
      {{"plugin", "cfg.json", "log", "UninstallConda"}, "cfg.json"},
      {{"plugin", "cfg.json", "log", "help", "-v"}, "cfg.json"},
  };
  for (const auto& [args, want] : cases) {
    Fixture f;
    EXPECT_EQ(f.run(args), 0);
    EXPECT_EQ(f.loadedPath, want);
    EXPECT_EQ(f.calls, (Calls{"logger", "load", "update", "start"})) << want;
  }
}

TEST(EntryTest, DispatcherErrorIsLoggedTwiceAndExitsZero) {
  testing::LogCapture logs(log::LevelTrace);
  Fixture f;
  f.startError = NewServiceError("X", "broken pipe");
  std::string out;
  EXPECT_EQ(f.run({"plugin", "cfg.json"}, &out), 0);
  EXPECT_EQ(out, "");
  const std::string text = logs.Text();
  const size_t first = text.find("Response Failure");
  const size_t second = text.find("Request Error");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_THAT(text, HasSubstr("Error while sending response code: X, message: broken pipe:"));
  EXPECT_THAT(text, HasSubstr("Unable to process Request code: X, message: broken pipe"));
}

TEST(EntryTest, StartupFailuresPrintWithoutLineBreakAndExitOne) {
  const ErrorPtr boom = NewError("boom");
  struct Case {
    ErrorPtr Fixture::* which;
    std::string text;
    Calls calls;
  } cases[] = {
      {&Fixture::loggerError, "error while creating default logger: boom", {"logger"}},
      {&Fixture::updateError, "error while updating logger: boom", {"logger", "load", "update"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.*c.which = boom;
    std::string out;
    EXPECT_EQ(f.run({"plugin", "cfg.json"}, &out), 1);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(f.calls, c.calls);
  }
}

TEST(EntryTest, MissingConfigurationFileWithTheRealLoader) {
  testing::TempDir dir;
  testing::LogCapture logs(log::LevelTrace);
  Fixture f;
  Hooks h = f.hooks();
  h.loadConfig = [](const std::string& path) { return config::ReadFromJSON(path); };
  const std::string path = dir.Path("rpa_agent_plugin_cfg.json");
  std::ostringstream out;
  EXPECT_EQ(RunProcess({"plugin", path}, out, h), 1);
  const auto readErr = ReadWholeFile(path);
  ASSERT_FALSE(readErr.has_value());
  EXPECT_EQ(out.str(), "error while reading config: code: ConfigFileError, message: failed to "
                       "read config file, error: " +
                           readErr.error()->Text());
  EXPECT_EQ(f.calls, (Calls{"logger"}));

  std::ostringstream out2;
  EXPECT_EQ(RunProcess({"plugin", dir.Write("null.json", "null")}, out2, h), 1);
  EXPECT_THAT(out2.str(), ::testing::StartsWith("error while reading config: code: "
                                                "ConfigFileError, message: failed to decode "
                                                "config file, error: "));
}

TEST(EntryTest, UninstallModeWordIsEntryThreeExactly) {
  Fixture f;
  f.uninstallCode = 1;
  EXPECT_EQ(f.run({"plugin", "ignored.json", "ignored.log", "uninstallconda", "extra"}), 1);
  EXPECT_EQ(f.calls, (Calls{"rewrite", "logger", "load", "update", "uninstall"}));
  EXPECT_EQ(f.loadedPath, "/opt/rpa/rpa_agent_plugin_cfg.json");

  Fixture three;
  EXPECT_EQ(three.run({"plugin", "a", "uninstallconda"}), 0);
  EXPECT_EQ(three.calls, (Calls{"logger", "load", "update", "start"}));
}

TEST(EntryTest, VersionCommandPrintsOnlyTheRecord) {
  Fixture f;
  std::string out;
  EXPECT_EQ(f.run({"plugin", "Version", "ignored"}, &out), 0);
  EXPECT_EQ(f.calls, (Calls{"logger"}));
  EXPECT_TRUE(f.stdoutClosed);
  auto version = CreateVersion();
  ASSERT_THAT(version, IsOk());
  EXPECT_EQ(out, VersionJSON(*version));
  EXPECT_THAT(out, ::testing::StartsWith(
                       R"({"name":"quorvane-rpa-plugin.exe","file_version":"1.0.184.0",)"
                       R"("product_version":"1.0.184","lastModifiedOn":"0001-01-01T00:00:00Z",)"
                       R"("build_sha":")" +
                       std::string(kBuildSHA) +
                       R"(","compiled_on":"2024-07-16T13:24:50Z","running_since":")"));
  EXPECT_EQ(out.back(), '}');
}

TEST(EntryTest, HelpAndVersionFlagsPrintAndExitZero) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"plugin", "--help"}, "Binary Version Information"},
      {{"plugin", "--help"}, "[SUBCOMMAND | config-path [log-path [mode]]]"},
      {{"plugin", "-h"}, "  mode                        uninstallconda: remove micromamba"},
      {{"plugin", "help"}, "  log-path "},
      {{"plugin", "-h"}, "--version"},
      {{"plugin", "help"}, "Binary Version Information"},
      {{"plugin", "help", "Version"}, "Binary Version Information"},
      {{"plugin", "--version"}, "quorvane-rpa-plugin.exe version 1.0.184"},
      {{"plugin", "-v", "cfg.json"}, "quorvane-rpa-plugin.exe version 1.0.184"},
  };
  for (const auto& [args, want] : cases) {
    Fixture f;
    std::string out;
    EXPECT_EQ(f.run(args, &out), 0);
    EXPECT_THAT(out, HasSubstr(want)) << args[1];
    EXPECT_EQ(f.calls, (Calls{"logger"})) << args[1];
  }
}

TEST(EntryTest, UnknownFlagIsLoggedNotRun) {
  testing::LogCapture logs(log::LevelTrace);
  Fixture f;
  std::string out;
  EXPECT_EQ(f.run({"plugin", "--bogus", "cfg.json"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.calls, (Calls{"logger"}));
  EXPECT_TRUE(logs.Contains("Request Error"));
  EXPECT_TRUE(logs.Contains("--bogus"));
}

} // namespace
} // namespace qrp::cli
