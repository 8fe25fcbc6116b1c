// Through the built binary, states the plugin must never leave and reports it must never get
// wrong: a plugin killed in the middle of installing, uninstalling or building the base
// environment, after which the next request repairs the machine; an install whose archive holds
// no executable; a task whose inputs are longer than the shell's command line may be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

// 200 KB of inputs: past the 128 KiB one argument of sh -c may hold. The run is refused before
// anything starts, with the line's length and the limit, not with the kernel's E2BIG.
TEST(HealE2E, InputsLongerThanTheCommandLineFailWithTheSizeAndTheLimit) {
  PluginSandbox box;
  box.InstallStandIn();
  BotTask task{.executionID = "big-inputs"};
  task.script = "print('never runs')\n";
  task.inputs = {{"blob", std::string(200 * 1000, 'x')}};
  const HttpResponse res = box.Execute(task, TaskPlacement::Body);
  ASSERT_EQ(res.error, "") << box.LastRun().out << box.LastRun().err;
  EXPECT_EQ(res.status, 500);
  const json result = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(result.is_object()) << res.body;
  EXPECT_EQ(result.value("status", ""), "Failed");
  const std::string error = result.value("executionError", "");
  EXPECT_THAT(error, HasSubstr("failed to start command execution"));
  EXPECT_THAT(error, ::testing::ContainsRegex(
                         "the command line is [0-9]+ bytes long, over the limit of [0-9]+ bytes "
                         "for the argument of sh -c"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("Argument list too long")));
  EXPECT_FALSE(fs::exists(box.Path("work/big-inputs")));
}

} // namespace
} // namespace qrp::testing
