/*
 * Sets up a temporary folder tree with an agent and a plugin configuration, runs the built plugin
 * in it and reads its answer. Execute encrypts a task and builds the request, Send passes it
 * through RunPlugin to RunChild and parses standard output. The configuration is the state they
 * share: InstallStandIn updates it, Execute takes the request path from it, and RunPlugin writes
 * it to disk just before the start, so changes must be made before that call. Problems are
 * reported as GoogleTest failures, so the helpers belong inside a running test.
 */
#include "support/e2e_sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string digestHex(std::string_view bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "af". An MD5 of 16 bytes thus gives 32 characters.
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

void writeFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closed before the check, because buffered bytes may fail to reach the disk only now. A folder
  // that could not be created shows up here as well, as the file then did not open.
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

} // namespace

// The JSON library reads a braced list as an object only when each element is a pair starting with
// a string. That is why "brokerPath" needs double braces around its single entry; with one pair it
// would become an array of two strings.
json PluginConfig(const PluginPlaces& places, std::string_view baseDeps) {
  return {
      {"agentPath",
       {{"configPath", places.agentConfig}, {"keyPasswordFile", places.keyPasswordFile}}},
      {"pluginPath",
       {{"rpaExecute", "/rpa/execute"},
        {"install", "/rpa/install"},
        {"uninstall", "/rpa/uninstall"}}},
      {"brokerPath", {{"executionResult", "/rpa/results"}}},
      {"conda",
       {{"version", "1.5.8"},
        {"downloadPath", places.downloads},
        {"downloadURL", places.downloadURL},
        {"installerHashSum", places.installerHashSum},
        {"installationPath", places.install},
        {"executor",
         {{"condaFileName", "conda.yaml"},
          {"scriptFileName", "app.py"},
          {"workDirectory", places.work},
          {"outputDirectory", "Output"}}},
        {"baseDependencies", TestAgent::Base64(baseDeps)}}},
      {"logLevel", "DEBUG"},
      {"maxLogFileSizeInMB", 10},
      {"oldLogFileToKeep", 3},
  };
}

std::string PluginBinary() {
  const char* dir = std::getenv("QRP_BINARY_DIR");
  return envOr("QRP_PLUGIN_BINARY", dir != nullptr ? std::string(dir) + "/quorvane-rpa-plugin"
                                                   : std::string(QRP_TEST_PLUGIN_BINARY));
}

// Give a relative path: joining an absolute one would discard the source root.
std::string SourcePath(std::string_view rel) {
  return (fs::path(envOr("QRP_SOURCE_DIR", QRP_TEST_SOURCE_DIR)) / fs::path(rel)).string();
}

std::string BotTask::ToJson() const {
  json task = {
      {"executionID", executionID},
      {"context", context},
      {"robotID", robotID},
      {"script", TestAgent::Base64(script)},
      {"dependencies", TestAgent::Base64(dependencies)},
      {"executionTimeoutInSeconds", timeoutSeconds},
  };
  // An empty object is not null, so it is sent, as the Base64 of "{}".
  if (!inputs.is_null()) {
    task["inputs"] = TestAgent::Base64(inputs.dump());
  }
  return task.dump();
}

std::string BundleBot(std::string_view botSource) {
  const std::string kit = ReadFile(SourcePath("tools/rpa_bot_kit.py"));
  std::string out;
  out += "# rpa_bot_kit bundled in front of the bot: a bot travels as one file.\n";
  out += "import base64 as _kit_b64, sys as _kit_sys, types as _kit_types\n";
  out += "_kit = _kit_types.ModuleType(\"rpa_bot_kit\")\n";
  out += "_kit.__file__ = \"rpa_bot_kit.py\"\n";
  // Base64 spares the kit's quotes, backslashes and line breaks any escaping inside the Python
  // string. The file name given to compile makes tracebacks name the kit.
  out += "exec(compile(_kit_b64.b64decode(\"" + TestAgent::Base64(kit) +
         "\").decode(\"utf-8\"), \"rpa_bot_kit.py\", \"exec\"), _kit.__dict__)\n";
  // Python's import looks in sys.modules first, so the bot gets this module without a file on
  // disk. It has to be registered before the bot's own code runs.
  out += "_kit_sys.modules[\"rpa_bot_kit\"] = _kit\n";
  // Only the helper names go; the module lives on through sys.modules.
  out += "del _kit_b64, _kit_sys, _kit_types, _kit\n";
  out += "# ---- bot ----\n";
  out.append(botSource);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  // Four characters decode to three bytes, and EVP_DecodeBlock writes the full three even for a
  // padded group.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // For "QQ==" n is 3 and two '=' are taken off, leaving the single byte "A".
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
    --size;
  }
  out.resize(size);
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  return digestHex(bytes, EVP_md5());
}

std::string Sha256Hex(std::string_view bytes) {
  return digestHex(bytes, EVP_sha256());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order counts: Path() needs root_, the agent needs its folder, and the configuration needs
// the agent's file paths. The install folder is not created here, so a new sandbox looks like a
// machine without micromamba.
PluginSandbox::PluginSandbox() : dir_(std::make_unique<TempDir>()) {
  root_ = dir_->Path("sand box");
  std::error_code ec;
  for (const char* sub : {"agent", "downloads", "work"}) {
    fs::create_directories(fs::path(root_) / sub, ec);
    if (ec) {
      ADD_FAILURE() << "cannot create " << sub << " in " << root_ << ": " << ec.message();
    }
  }
  agent_ = std::make_unique<TestAgent>(TestAgentOptions{.dir = Path("agent")});
  config_ = PluginConfig({.agentConfig = agent_->ConfigPath(),
                          .keyPasswordFile = agent_->PasswordFilePath(),
                          .downloads = DownloadPath(),
                          .install = InstallPath(),
                          .work = WorkPath()});
}

// Normalised as text only, without touching the disk, so the path need not exist.
std::string PluginSandbox::Path(std::string_view rel) const {
  return (fs::path(root_) / fs::path(rel)).lexically_normal().string();
}

void PluginSandbox::WriteConfig() const {
  writeFile(ConfigPath(), config_.dump(2));
}

// Needs only the sandbox folders, not a plugin run. A failed copy ends it early, while a failed
// env creation is reported and the marker file is still written.
void PluginSandbox::InstallStandIn(std::string_view baseDeps) {
  const std::string exe = Path("install/micromamba");
  std::error_code ec;
  fs::create_directories(InstallPath(), ec);
  fs::copy_file(SourcePath("tests/fixtures/micromamba/micromamba"), exe,
                fs::copy_options::overwrite_existing, ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy the stand-in micromamba: " << ec.message();
    return;
  }
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
  const std::string depsFile = Path("downloads/conda.yaml");
  writeFile(depsFile, baseDeps);
  // Keeps the configuration in step with the file the base env is built from.
  config_["conda"]["baseDependencies"] = TestAgent::Base64(baseDeps);
  const ChildRun run = RunChild(
      {exe, "env", "create", "-f", depsFile, "-n", "base-rpa-env", "-y", "-q", "-r", InstallPath()},
      {.timeout = std::chrono::seconds(60)});
  if (run.exitCode != 0) {
    ADD_FAILURE() << "stand-in base env creation failed (" << run.exitCode << "): " << run.err
                  << run.startError;
  }
  // As an install leaves it: marked complete.
  writeFile(Path("install/envs/base-rpa-env/qrp-base-env.complete"), "");
}

ChildRun PluginSandbox::RunPlugin(std::string_view request) {
  WriteConfig();
  ChildRun run = RunChild({PluginBinary(), ConfigPath(), Path("rpa_plugin.log")},
                          {.input = std::string(request), .workDir = root_});
  // Overwritten by each run; the program's own log path is the separate rpa_plugin.log.
  writeFile(Path("plugin.log"), run.err);
  return run;
}

HttpResponse PluginSandbox::Send(std::string_view request) {
  // Stored before the checks, so LastRun() shows this run even when they fail. They do not stop
  // the test, and whatever output arrived is still parsed.
  lastRun_ = RunPlugin(request);
  EXPECT_FALSE(lastRun_.timedOut) << "the plugin did not end; standard error:\n" << lastRun_.err;
  EXPECT_EQ(lastRun_.startError, "");
  return ParseHttpResponse(lastRun_.out);
}

HttpResponse PluginSandbox::Execute(const BotTask& task, TaskPlacement placement,
                                    std::string_view requestID) {
  const std::string encrypted = agent_->Encrypt(task.ToJson());
  // Read from the configuration, so a test that changes the path also changes the request.
  const std::string path = config_["pluginPath"]["rpaExecute"].get<std::string>();
  HeaderList headers = {{"X-Request-Id", std::string(requestID)}};
  if (placement == TaskPlacement::Header) {
    headers.emplace_back("Tessarine-Plugin-Task-Input", encrypted);
    return Send(HttpRequest("POST", path, headers));
  }
  return Send(HttpRequest("POST", path, headers, encrypted));
}

} // namespace qrp::testing
