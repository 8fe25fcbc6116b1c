// The bot environment cache through the built binary, against the stand-in micromamba, whose
// call log (install/standin-calls.log) shows every environment command the plugin issued:
// environments made once and reused, the least recently used evicted, half-made or broken ones
// never used, two runs at once sharing one creation, and without the setting the one-run
// environment exactly as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

// The bot reports the environment it ran in.
constexpr std::string_view kBot = R"py(import os
import rpa_bot_kit
with rpa_bot_kit.Bot() as bot:
    bot.write_result(os.environ.get("CONDA_DEFAULT_ENV", ""))
)py";

// Three definitions the base env lacks; kDepsA2 is kDepsA written differently.
constexpr std::string_view kDepsA = "name: a\ndependencies:\n  - python=3.11\n  - numpy=1.26.4\n";
constexpr std::string_view kDepsA2 =
    "# same packages\nname: another-name\ndependencies: [python=3.11, \"numpy=1.26.4\"]\n";
constexpr std::string_view kDepsB = "name: b\ndependencies:\n  - pandas=2.1.0\n";
constexpr std::string_view kDepsC = "name: c\ndependencies:\n  - scipy=1.11.2\n";

class EnvCacheE2E : public ::testing::Test {
protected:
  void SetUp() override {
    box_.InstallStandIn();
    std::ofstream log(callLogPath()); // the stand-in logs while the file exists
  }

  void setCacheSize(const json& size) {
    box_.Config()["conda"]["executor"]["botEnvCacheSize"] = size;
  }

  [[nodiscard]] std::string callLogPath() const { return box_.Path("install/standin-calls.log"); }

  // The "env create" and "env remove" lines of the call log, as "create N" / "remove N".
  [[nodiscard]] std::vector<std::string> envChanges() const {
    std::vector<std::string> changes;
    std::istringstream lines(ReadFile(callLogPath()));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (w.size() < 2 || w[0] != "env" || (w[1] != "create" && w[1] != "remove")) {
        continue;
      }
      const auto n = std::ranges::find(w, "-n");
      changes.push_back(w[1] + " " + (n != w.end() && n + 1 != w.end() ? *(n + 1) : "?"));
    }
    return changes;
  }

  // The bot environments on disk (everything in envs/ but the base env).
  [[nodiscard]] std::vector<std::string> botEnvs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box_.Path("install/envs"))) {
      if (entry.is_directory() && entry.path().filename() != "base-rpa-env") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  // Runs the bot with the environment file and returns the env it ran in ("" on failure).
  std::string run(std::string_view deps, const std::string& id) {
    BotTask task{.executionID = id, .script = BundleBot(kBot)};
    task.dependencies = std::string(deps);
    const HttpResponse res = box_.Execute(task, TaskPlacement::Header, "req-" + id);
    EXPECT_EQ(res.error, "") << box_.LastRun().out << box_.LastRun().err;
    EXPECT_EQ(res.status, 200) << res.body << "\n" << box_.LastRun().err;
    const json result = json::parse(res.body, nullptr, false);
    if (!result.is_object() || !result["executionOutput"].contains("result")) {
      ADD_FAILURE() << "no result: " << res.body;
      return "";
    }
    EXPECT_FALSE(fs::exists(box_.Path("work/" + id))) << "run folder left behind";
    return DecodeBase64(result["executionOutput"]["result"].get<std::string>()).value_or("");
  }

  PluginSandbox box_;
};

TEST_F(EnvCacheE2E, SecondRunReusesTheEnvTheFirstMadeAndUninstallRemovesIt) {
  setCacheSize(2);
  const std::string env = run(kDepsA, "first");
  EXPECT_THAT(env, MatchesRegex("bot-[0-9a-f]{16}"));
  EXPECT_THAT(box_.LastRun().err, HasSubstr("Created cached bot env: \"" + env + "\""));

  // The same packages in another layout, under another name: the same env.
  EXPECT_EQ(run(kDepsA2, "second"), env);
  EXPECT_THAT(box_.LastRun().err, HasSubstr("Using cached bot env: \"" + env + "\""));
  EXPECT_THAT(box_.LastRun().err, Not(HasSubstr("Creating new env")));

  EXPECT_THAT(envChanges(), ElementsAre("create " + env));
  EXPECT_THAT(botEnvs(), ElementsAre(env));

  const HttpResponse res =
      box_.Send(HttpRequest("POST", "/rpa/uninstall", {{"X-Request-Id", "req-uninstall"}}));
  EXPECT_EQ(res.status, 200) << res.body << box_.LastRun().err;
  EXPECT_FALSE(fs::exists(box_.InstallPath()));
}

TEST_F(EnvCacheE2E, ThirdDefinitionWithRoomForTwoEvictsTheLeastRecentlyUsed) {
  setCacheSize(2);
  const std::string a = run(kDepsA, "a-1");
  const std::string b = run(kDepsB, "b-1");
  EXPECT_EQ(run(kDepsA, "a-2"), a); // b is now the least recently used
  const std::string c = run(kDepsC, "c-1");
  EXPECT_THAT(box_.LastRun().err, HasSubstr("Evicted cached bot env \"" + b + "\""));

  EXPECT_THAT(botEnvs(), UnorderedElementsAre(a, c));
  EXPECT_THAT(envChanges(),
              ElementsAre("create " + a, "create " + b, "create " + c, "remove " + b));
  // The evicted definition comes back as a new creation.
  EXPECT_EQ(run(kDepsB, "b-2"), b);
  EXPECT_THAT(botEnvs(), UnorderedElementsAre(c, b));
}

// Setting the size back to nothing frees the kept envs' room at the next install; an install
// with a size keeps them.
TEST_F(EnvCacheE2E, InstallWithoutACacheSizeRemovesTheKeptEnvs) {
  setCacheSize(2);
  const std::string a = run(kDepsA, "a-1");
  const std::string b = run(kDepsB, "b-1");
  const auto install = [&](const std::string& id) {
    const HttpResponse res = box_.Send(HttpRequest("POST", "/rpa/install", {{"X-Request-Id", id}}));
    EXPECT_EQ(res.status, 200) << res.body << box_.LastRun().err;
  };
  install("req-keep");
  EXPECT_THAT(botEnvs(), UnorderedElementsAre(a, b));

  setCacheSize(nullptr);
  install("req-drop");
  EXPECT_THAT(botEnvs(), IsEmpty());
  EXPECT_THAT(box_.LastRun().err, HasSubstr("Evicted cached bot env \"" + a + "\""));
  EXPECT_THAT(box_.LastRun().err, HasSubstr("Evicted cached bot env \"" + b + "\""));
  EXPECT_EQ(run(kDepsA, "one-run"), "bot-rpa-env");
}

// An env left behind in a state it must not be used in: the plugin makes it again (and had it
// used the env, the bot would have failed, its interpreter being broken).
struct DamageCase {
  const char* name;
  bool removeMarker; // a creation cut short before its marker was written
  const char* logPart;

  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

class EnvCacheDamageE2E : public EnvCacheE2E, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(EnvCacheDamageE2E, EnvIsMadeAgainBeforeItIsUsed) {
  setCacheSize(3);
  const std::string env = run(kDepsA, "first");
  ASSERT_THAT(botEnvs(), ElementsAre(env));
  const fs::path folder = box_.Path("install/envs/" + env);
  const fs::path python = folder / "bin" / "python";
  ASSERT_TRUE(fs::remove(python));
  std::ofstream(python) << "#!/bin/sh\nexit 7\n";
  fs::permissions(python, fs::perms::owner_all);
  if (GetParam().removeMarker) {
    ASSERT_TRUE(fs::remove(folder / "qrp-bot-env-complete"));
  }

  EXPECT_EQ(run(kDepsA, "second"), env);
  EXPECT_THAT(box_.LastRun().err, HasSubstr(GetParam().logPart));
  EXPECT_EQ(std::ranges::count(envChanges(), "create " + env), 2);
  EXPECT_TRUE(fs::is_symlink(python)) << "the interpreter was not made again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvCacheDamageE2E,
    ::testing::Values(DamageCase{"CreationInterrupted", true, "Creating new env"},
                      DamageCase{"DoesNotActivate", false, "does not activate, making it again"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST_F(EnvCacheE2E, TwoRunsAtOnceNeedingTheSameEnvBothSucceedAndMakeItOnce) {
  setCacheSize(1);
  box_.WriteConfig();
  std::vector<std::string> requests;
  for (const char* id : {"together-1", "together-2"}) {
    BotTask task{.executionID = id, .script = BundleBot(kBot)};
    task.dependencies = std::string(kDepsA);
    requests.push_back(
        HttpRequest("POST", "/rpa/execute",
                    {{"X-Request-Id", id},
                     {"Tessarine-Plugin-Task-Input", box_.Agent().Encrypt(task.ToJson())}}));
  }
  std::vector<ChildRun> runs(requests.size());
  std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> threads;
  threads.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      runs[i] = RunChild(
          {PluginBinary(), box_.ConfigPath(), box_.Path("log-" + std::to_string(i))},
          {.input = requests[i], .workDir = box_.Root(), .timeout = std::chrono::seconds(200)});
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::vector<std::string> envs;
  for (const ChildRun& r : runs) {
    ASSERT_FALSE(r.timedOut) << r.err;
    const HttpResponse res = ParseHttpResponse(r.out);
    ASSERT_EQ(res.status, 200) << res.body << "\n" << r.err;
    const json result = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(result.is_object() && result["executionOutput"].contains("result")) << res.body;
    envs.push_back(
        DecodeBase64(result["executionOutput"]["result"].get<std::string>()).value_or(""));
  }
  EXPECT_THAT(envs[0], MatchesRegex("bot-[0-9a-f]{16}"));
  EXPECT_EQ(envs[1], envs[0]);
  EXPECT_THAT(envChanges(), ElementsAre("create " + envs[0]));
}

// Without a positive size the one-run env of old: made as "bot-rpa-env", removed after the run,
// nothing of the cache written.
class EnvCacheOffE2E : public EnvCacheE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(EnvCacheOffE2E, BotEnvIsMadeForTheRunAndRemovedAfterIt) {
  const std::string setting = GetParam();
  if (setting != "absent") {
    setCacheSize(json::parse(setting));
  }
  EXPECT_EQ(run(kDepsA, "one-run"), "bot-rpa-env");
  EXPECT_EQ(run(kDepsA, "again"), "bot-rpa-env");
  EXPECT_THAT(envChanges(), ElementsAre("create bot-rpa-env", "remove bot-rpa-env",
                                        "create bot-rpa-env", "remove bot-rpa-env"));
  EXPECT_THAT(botEnvs(), IsEmpty());
  EXPECT_FALSE(fs::exists(box_.Path("install/envs/qrp-bot-env-cache.json")));
  EXPECT_THAT(box_.LastRun().err, Not(HasSubstr("cached bot env")));
}

INSTANTIATE_TEST_SUITE_P(Settings, EnvCacheOffE2E, ::testing::Values("absent", "null", "0", "-3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string s = info.param;
                           return s == "0"    ? std::string("zero")
                                  : s == "-3" ? std::string("negative")
                                              : s;
                         });

} // namespace
} // namespace qrp::testing
