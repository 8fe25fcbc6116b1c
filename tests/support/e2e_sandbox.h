// qrp::testing::PluginSandbox: one machine's worth of plugin surroundings in a temporary
// folder (whose path holds a blank, as "Program Files" does), for tests that run the built
// plugin exactly as the agent does.
//
//   PluginSandbox box;                    // agent key, password file, configuration
//   box.InstallStandIn();                 // micromamba stand-in + base env, without a request
//   BotTask task{.script = BundleBot(R"(import rpa_bot_kit ...)")};
//   HttpResponse res = box.Execute(task, TaskPlacement::Header);
//
// Layout under Root(): agent/ (agent core configuration with the encrypted key, password
// file), rpa_agent_plugin_cfg.json, install/ (micromamba root), downloads/ (archive and base
// deps file), work/ (run folders), plugin.log (standard error of the last run).
//
// Config() is the plugin configuration as JSON; it is written anew before every run, so a test
// may change it first. Failures of the set-up fail the running test; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e_http.h"
#include "support/e2e_process.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"

namespace qrp::testing {

// The environment file the base environment is built from in the sandbox.
inline constexpr std::string_view kSandboxBaseDeps = "name: base-rpa-env\n"
                                                     "channels:\n"
                                                     "  - conda-forge\n"
                                                     "dependencies:\n"
                                                     "  - python=3.11\n"
                                                     "  - requests=2.31.0\n";

// Where a plugin configuration points, each written as the plugin will read it (for the
// Windows program under Wine, a drive path).
struct PluginPlaces {
  std::string agentConfig;
  std::string keyPasswordFile;
  std::string downloads;
  std::string install;
  std::string work;
  std::string downloadURL = {};
  std::string installerHashSum = {};
};

// The plugin configuration the agent writes: the given places and base environment, with the
// request paths, executor file names and log settings every test runs with.
[[nodiscard]] nlohmann::json PluginConfig(const PluginPlaces& places,
                                          std::string_view baseDeps = kSandboxBaseDeps);

// The plugin binary: QRP_PLUGIN_BINARY from the environment, else the one in QRP_BINARY_DIR,
// else the path compiled in.
[[nodiscard]] std::string PluginBinary();
// A path inside the source tree (QRP_SOURCE_DIR, else the path compiled in).
[[nodiscard]] std::string SourcePath(std::string_view rel);

// The task the agent sends, before encryption. Script and dependencies are given as plain
// text and sent in Base64; an empty dependencies text is sent as empty; inputs are sent as
// Base64 of their JSON unless null, which sends no inputs at all.
struct BotTask {
  std::string executionID = "e2e-run-1";
  std::string context = "system";
  std::string robotID = "robot-7";
  std::string script = {};
  std::string dependencies = {};
  std::int64_t timeoutSeconds = 120;
  nlohmann::json inputs = nullptr;

  [[nodiscard]] std::string ToJson() const;
};

enum class TaskPlacement { Header, Body };

// Prepends to a bot's source a loader that makes `import rpa_bot_kit` find tools/rpa_bot_kit.py
// (a bot is one file on the wire). The same bundle the agent simulator makes.
[[nodiscard]] std::string BundleBot(std::string_view botSource);

// Standard Base64 (padding required); nullopt for anything else.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);
// Lower-case hexadecimal MD5 and SHA-256 of bytes.
[[nodiscard]] std::string Md5Hex(std::string_view bytes);
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);
// The whole content of a file; a file that cannot be read fails the test and reads as "".
[[nodiscard]] std::string ReadFile(const std::string& path);

class PluginSandbox {
public:
  PluginSandbox();
  PluginSandbox(const PluginSandbox&) = delete;
  PluginSandbox& operator=(const PluginSandbox&) = delete;

  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] std::string Path(std::string_view rel) const;
  [[nodiscard]] TestAgent& Agent() { return *agent_; }
  [[nodiscard]] nlohmann::json& Config() { return config_; }
  [[nodiscard]] std::string ConfigPath() const { return Path("rpa_agent_plugin_cfg.json"); }
  [[nodiscard]] std::string InstallPath() const { return Path("install"); }
  [[nodiscard]] std::string DownloadPath() const { return Path("downloads"); }
  [[nodiscard]] std::string WorkPath() const { return Path("work"); }

  // Lays out an installed micromamba (the stand-in) and its base env built from baseDeps, the
  // way an earlier install request leaves them, by running the stand-in directly.
  void InstallStandIn(std::string_view baseDeps = kSandboxBaseDeps);

  // Writes the configuration and runs the plugin with it (argument 1) and a log path
  // (argument 2), the request on standard input. Standard error is also kept in plugin.log.
  ChildRun RunPlugin(std::string_view request);
  // RunPlugin, then the response read from standard output; the run is kept in LastRun().
  HttpResponse Send(std::string_view request);
  // An execute request to the configured path with the encrypted task in the header or the
  // body, and "X-Request-Id" set to requestID.
  HttpResponse Execute(const BotTask& task, TaskPlacement placement,
                       std::string_view requestID = "e2e-request-1");
  [[nodiscard]] const ChildRun& LastRun() const { return lastRun_; }

  void WriteConfig() const;

private:
  std::unique_ptr<TempDir> dir_;
  std::string root_;
  std::unique_ptr<TestAgent> agent_;
  nlohmann::json config_;
  ChildRun lastRun_;
};

} // namespace qrp::testing
