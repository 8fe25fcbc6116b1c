// One size budget for an execute answer, through the built binary: a bot that writes result
// files and console output beyond it is answered with one JSON record within the budget, the
// files that fit returned whole, the rest left out whole, the output cut with its marker, and
// the plugin's memory bounded by what it returns, not by what the bot wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::string_view kMarker = "\n[output cut here: the response reached its size limit]";

struct BudgetCase {
  const char* name;
  std::optional<int> budgetMiB; // nullopt: not configured (512)
  // Sizes the bot writes, in bytes: result.json, Result.txt, Error.txt, and the number of lines
  // of 99 "<" it prints (each "<" sent as six bytes, a line as 595).
  std::uint64_t json, result, error, printed;
  bool wantJson, wantResult, wantError, wantCut;

  friend void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }
};

class BudgetE2E : public ::testing::TestWithParam<BudgetCase> {
protected:
  void SetUp() override { box_.InstallStandIn(); }
  PluginSandbox box_;
};

TEST_P(BudgetE2E, AnswerStaysWithinItsBudget) {
  const BudgetCase& c = GetParam();
  if (c.budgetMiB) {
    box_.Config()["conda"]["executor"]["maxResponseSizeInMB"] = *c.budgetMiB;
  }
  BotTask task{.executionID = "budget"};
  // The bot digests its files as it writes them, so that its own memory stays small too (the
  // plugin's peak counts the processes it waited for).
  task.script =
      BundleBot(R"py(import hashlib, sys
import rpa_bot_kit
sizes = {"result.json": )py" +
                std::to_string(c.json) + R"py(, "Result.txt": )py" + std::to_string(c.result) +
                R"py(, "Error.txt": )py" + std::to_string(c.error) + R"py(}
bot = rpa_bot_kit.Bot()
digests = {}
for name, size in sizes.items():
    md5 = hashlib.md5()
    with open(bot.output_dir + "/" + name, "wb") as f:
        for piece in [65536] * (size // 65536) + [size % 65536]:
            f.write(b"z" * piece)
            md5.update(b"z" * piece)
    digests[name] = md5.hexdigest()
sys.stdout.write(("<" * 99 + "\n") * )py" +
                std::to_string(c.printed) + R"py()
sys.stdout.flush()
with open(bot.output_dir + "/meta.crypt", "w") as f:
    f.write(rpa_bot_kit.encrypt_manifest(bot.public_key,
                                         rpa_bot_kit.manifest_plaintext(digests)))
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.error, "") << box_.LastRun().err;
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 500);
  const json result = ExecutionResult(res);
  const std::uint64_t budget = c.budgetMiB ? *c.budgetMiB * kMiB : 512 * kMiB;
  EXPECT_LE(res.body.size(), budget + 4096) << "the answer outgrew its budget";

  for (const auto& [key, size, wanted] :
       {std::tuple{"executionMessages", c.json, c.wantJson},
        std::tuple{"result", c.result, c.wantResult}, std::tuple{"error", c.error, c.wantError}}) {
    SCOPED_TRACE(key);
    const std::optional<std::string> file = OutputFile(result, key);
    if (wanted) {
      EXPECT_EQ(file, std::string(size, 'z')) << "a file is returned whole";
    } else {
      EXPECT_EQ(file, std::nullopt);
    }
  }
  const std::string out = result["executionDetails"].value("scannerOutLogs", "");
  if (c.wantCut) {
    EXPECT_THAT(out, EndsWith(kMarker));
    EXPECT_THAT(box_.LastRun().err, HasSubstr("console output was cut"));
  } else {
    EXPECT_EQ(out.find(kMarker), std::string::npos);
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '<')), c.printed * 99)
        << "the output is returned whole";
  }
  EXPECT_EQ(box_.LastRun().err.find("does not fit into what is left") != std::string::npos,
            !(c.wantJson && c.wantResult && c.wantError));
  // The plugin never holds a file it cannot return: its peak stays far below the 200 MiB the
  // bot wrote in the first row (the rest is room for sanitizer builds).
  EXPECT_GT(box_.LastRun().peakRssKiB, 0);
  EXPECT_LT(box_.LastRun().peakRssKiB, 128L * 1024) << "memory grew with what the bot wrote";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BudgetE2E,
    ::testing::Values(
        // 600 KiB of JSON fits (800 KiB as Base64); 200 MiB of Result.txt does not, Error.txt
        // after it still does; the output gets what is left and is cut.
        BudgetCase{"BigFileLeftOutSmallerOnesKeptOutputCut", 1, 600 * kKiB, 200 * kMiB, 10 * kKiB,
                   5000, true, false, true, true},
        // Escapes count: 1,800 lines are 180,000 bytes, but 1,071,000 as sent, more than the
        // 1 MiB minus the files, though the raw text would fit.
        BudgetCase{"EscapedOutputCountsAsSent", 1, 1024, 16 * kKiB, 1024, 1800, true, true, true,
                   true},
        BudgetCase{"DefaultBudgetTakesEverything", std::nullopt, 300 * kKiB, 200 * kKiB, 10 * kKiB,
                   1000, true, true, true, false}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

} // namespace
} // namespace qrp::testing
