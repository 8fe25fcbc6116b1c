// One size budget for an execute answer, through the built binary: a bot that writes result
// files and console output beyond it is answered with one JSON record within the budget, the
// files that fit returned whole, the rest left out whole, the output cut with its marker, and
// the plugin's memory bounded by what it returns, not by what the bot wrote; under an
// address-space limit a large answer still comes whole, and running out of memory is still
// answered with the failed-run record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

#include "support/e2e_http.h"
#include "support/e2e_result.h"
#include "support/e2e_sandbox.h"
#include "support/env_var.h"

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

// The plugin under an address-space limit (RLIMIT_AS, as `ulimit -v` sets it), well below what
// holding its answer would take: the answer is written as a stream, so a large one still comes
// whole, with its length announced; and where memory does run out (here: a task body larger
// than the limit, read before anything else), the agent still gets the failed-run record, not
// a bare error text. Sanitizer builds reserve terabytes of address space and cannot run here.
class MemoryLimitE2E : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
    box_.InstallStandIn();
    // The plugin started through a shell that sets the limit first (inherited by the bot).
    const std::string wrapper = box_.Path("limited-plugin.sh");
    std::ofstream(wrapper) << "#!/bin/sh\nulimit -v " << kLimitKiB << "\nexec '" << PluginBinary()
                           << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    saved_ = SetEnvVar("QRP_PLUGIN_BINARY", wrapper);
  }
  void TearDown() override {
    if (saved_) {
      (void)SetEnvVar("QRP_PLUGIN_BINARY", *saved_);
    }
  }

  // Room for the plugin's threads and libraries, far less than the answers below would take
  // held whole (before the answer was streamed it needed about twice the answer and more).
  static constexpr std::uint64_t kLimitKiB = 640 * kKiB;
  PluginSandbox box_;
  std::optional<std::string> saved_;
};

TEST_F(MemoryLimitE2E, LargeAnswerComesWholeUnderALimitBelowItsSize) {
  // Three files of 64 MiB: an answer of 256 MiB as Base64.
  constexpr std::uint64_t kFile = 64 * kMiB;
  BotTask task{.executionID = "limited"};
  task.script = BundleBot(R"py(import hashlib, os
import rpa_bot_kit
bot = rpa_bot_kit.Bot()
digests = {}
for name, fill in (("result.json", b"j"), ("Result.txt", b"r"), ("Error.txt", b"e")):
    md5 = hashlib.md5()
    with open(os.path.join(bot.output_dir, name), "wb") as f:
        for _ in range()py" +
                          std::to_string(kFile / (1 << 20)) + R"py():
            piece = fill * (1 << 20)
            f.write(piece)
            md5.update(piece)
    digests[name] = md5.hexdigest()
with open(os.path.join(bot.output_dir, "meta.crypt"), "w") as f:
    f.write(rpa_bot_kit.encrypt_manifest(bot.public_key, rpa_bot_kit.manifest_plaintext(digests)))
)py");
  const HttpResponse res = box_.Execute(task, TaskPlacement::Header);
  ASSERT_EQ(res.error, "") << box_.LastRun().err.substr(0, 2000);
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 500) << box_.LastRun().err.substr(0, 2000);
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  EXPECT_GT(res.body.size(), 3 * kFile * 4 / 3);
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Success");
  for (const auto& [key, fill] :
       {std::pair{"executionMessages", 'j'}, std::pair{"result", 'r'}, std::pair{"error", 'e'}}) {
    EXPECT_EQ(OutputFile(result, key), std::string(kFile, fill)) << key;
  }
  EXPECT_LT(box_.LastRun().peakRssKiB, 128L * 1024) << "memory grew with the answer";
}

TEST_F(MemoryLimitE2E, OutOfMemoryIsAnsweredWithTheFailedRunRecord) {
  // A body the plugin cannot hold under the limit; it is read whole before it is decrypted.
  const std::string body(kLimitKiB * kKiB, 'A');
  const HttpResponse res =
      box_.Send(HttpRequest("POST", "/rpa/execute", {{"X-Request-Id", "req-oom"}}, body));
  ASSERT_EQ(res.error, "") << box_.LastRun().err.substr(0, 2000);
  EXPECT_EQ(box_.LastRun().exitCode, 0);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/json");
  EXPECT_EQ(res.Header("X-Request-Id"), "req-oom");
  const json result = ExecutionResult(res);
  EXPECT_EQ(result.value("status", ""), "Failed");
  EXPECT_EQ(result.value("executionError", ""), "the plugin ran out of memory (std::bad_alloc)");
  EXPECT_EQ(result["executionDetails"].value("scannerErrLogs", ""),
            "the plugin ran out of memory (std::bad_alloc)");
  EXPECT_EQ(result["executionOutput"], json::object());
  EXPECT_EQ(res.body.find("request failed"), std::string::npos);
}

} // namespace
} // namespace qrp::testing
