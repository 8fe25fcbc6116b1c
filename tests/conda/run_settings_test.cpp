// The bot run's settings as read from the configuration: the bound of its preparation and the
// pause after its script, with their defaults for absent, null and out-of-range values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/loader.h"
#include "support/error_matchers.h"

namespace qrp::config {
namespace {

using ::qrp::testing::IsOk;
using std::chrono::seconds;

struct SettingCase {
  const char* json; // the value in "executor", or "" for none
  seconds prepare;
  seconds pause;
};

TEST(RunSettings, PrepareBoundAndPauseAfterTheScript) {
  const SettingCase cases[] = {
      {"", seconds(3600), seconds(5)},
      {"null", seconds(3600), seconds(5)},
      {"0", seconds(3600), seconds(0)},
      {"-4", seconds(3600), seconds(5)},
      {"90", seconds(90), seconds(90)},
      {"301", seconds(301), seconds(MaxPauseAfterRunInSeconds)},
      {"999999999999999", seconds(MaxWaitSeconds), seconds(MaxPauseAfterRunInSeconds)},
  };
  for (const SettingCase& c : cases) {
    std::string executor = "{}";
    if (*c.json != '\0') {
      executor = std::string(R"({"prepareTimeoutInSeconds": )") + c.json +
                 R"(, "pauseAfterRunInSeconds": )" + c.json + "}";
    }
    const Result<PluginConfig> cfg =
        DecodePluginConfig(R"({"conda": {"executor": )" + executor + "}}");
    ASSERT_THAT(cfg, IsOk()) << c.json;
    EXPECT_EQ(PrepareTimeout(cfg->Conda.Executor), c.prepare) << c.json;
    EXPECT_EQ(PauseAfterRun(cfg->Conda.Executor), c.pause) << c.json;
  }
  EXPECT_FALSE(DecodePluginConfig(R"({"conda": {"executor": {"pauseAfterRunInSeconds": "5"}}})"));
}

} // namespace
} // namespace qrp::config
