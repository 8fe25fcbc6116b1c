#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "task/execution_result.h"

namespace qrp::task {
namespace {

TEST(ExecutionResultJSONTest, EmptyNestedRecordsAreStillWritten) {
  ExecutionResult r;
  r.ExecutionID = "e1";
  r.RobotID = "r1";
  r.Status = StatusSuccess;
  r.ExecutionTime = "1.5s";
  EXPECT_EQ(ExecutionResultJSON(r),
            R"({"executionId":"e1","robotId":"r1","status":"Success","executionTime":"1.5s",)"
            R"("executionDetails":{},"executionOutput":{}})");

  // Identifiers and status are written even when empty.
  EXPECT_EQ(ExecutionResultJSON(ExecutionResult{}),
            R"({"executionId":"","robotId":"","status":"","executionTime":"",)"
            R"("executionDetails":{},"executionOutput":{}})");
}

TEST(ExecutionResultJSONTest, FullRecordInKeyOrder) {
  ExecutionResult r;
  r.ExecutionID = "e";
  r.RobotID = "r";
  r.Status = StatusFailed;
  r.ExecutionTime = "2m0s";
  r.ExecutionError = "code: CondaExecutionError, message: x";
  r.ExecutionDetails.SetLogs("out ", "err ");
  r.ExecutionOutput = {"bXNn", "cmVz", "ZXJy"};
  EXPECT_EQ(ExecutionResultJSON(r),
            R"({"executionId":"e","robotId":"r","status":"Failed","executionTime":"2m0s",)"
            R"("executionError":"code: CondaExecutionError, message: x",)"
            R"("executionDetails":{"scannerOutLogs":"out ","scannerErrLogs":"err "},)"
            R"("executionOutput":{"executionMessages":"bXNn","result":"cmVz","error":"ZXJy"}})");

  ExecutionResult partial;
  partial.ExecutionDetails.SetScannerErrLogs("only err");
  partial.ExecutionOutput.Result = "cmVz";
  const std::string json = ExecutionResultJSON(partial);
  EXPECT_NE(json.find(R"("executionDetails":{"scannerErrLogs":"only err"})"), std::string::npos);
  EXPECT_NE(json.find(R"("executionOutput":{"result":"cmVz"})"), std::string::npos);
}

TEST(ExecutionResultJSONTest, TextsAreEscapedForTheWeb) {
  ExecutionResult r;
  r.ExecutionError = "a<b>&c \"q\" \n\u2028\u2029 \xff end";
  const std::string json = ExecutionResultJSON(r);
  EXPECT_NE(json.find(R"("executionError":"a\u003cb\u003e\u0026c \"q\" \n\u2028\u2029 )"
                      "\xef\xbf\xbd"
                      R"( end")"),
            std::string::npos)
      << json;
}

// The console output takes what the budget leaves after the result files, counted as written
// (escapes included); a text that does not fit is cut and ends with the marker, the files are
// never cut, and the JSON stays valid and within the budget (plus its frame and the markers).
TEST(ExecutionResultJSONTest, ConsoleOutputIsCutToTheBudgetLeftByTheFiles) {
  const std::string marker = "\n[output cut here: the response reached its size limit]";
  const std::string files = std::string(400, 'A'); // Base64 of a result file
  struct Case {
    const char* name;
    std::string out, err;
    std::uint64_t budget;
    bool wantOutCut, wantErrCut;
  } cases[] = {
      {"everything fits", "hello", "warn", 1000, false, false},
      {"no limit at all", std::string(50000, 'o'), "", UINT64_MAX, false, false},
      {"files take the whole budget", "hello", "warn", 400, true, true},
      {"standard output cut, error output kept whole", std::string(20000, 'o'), "boom", 1400, true,
       false},
      {"error output keeps up to half", std::string(5000, 'o'), std::string(5000, 'e'), 2400, true,
       true},
      {"escapes count as written: fits exactly", std::string(300, '<'), "", 400 + 6 * 300, false,
       false},
      {"escapes count as written: one byte short", std::string(300, '<'), "", 400 + 6 * 300 - 1,
       true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionResult r;
    r.ExecutionDetails.SetLogs(c.out, c.err);
    r.ExecutionOutput.Result = files;
    bool cut = false;
    const std::string json = ExecutionResultJSON(std::move(r), c.budget, &cut);
    EXPECT_EQ(cut, c.wantOutCut || c.wantErrCut);
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json.substr(0, 300);
    EXPECT_EQ(parsed["executionOutput"].value("result", ""), files) << "files are never cut";
    if (c.budget != UINT64_MAX) {
      EXPECT_LE(json.size(), c.budget + 2 * (marker.size() + 1) + 200);
    }
    for (const auto& [key, text, wantCut] : {std::tuple{"scannerOutLogs", c.out, c.wantOutCut},
                                             std::tuple{"scannerErrLogs", c.err, c.wantErrCut}}) {
      SCOPED_TRACE(key);
      const std::string got = parsed["executionDetails"].value(key, "");
      if (!wantCut) {
        EXPECT_EQ(got, text);
        continue;
      }
      ASSERT_GE(got.size(), marker.size());
      EXPECT_EQ(got.substr(got.size() - marker.size()), marker);
      EXPECT_EQ(text.rfind(got.substr(0, got.size() - marker.size()), 0), 0u);
    }
  }
}

// A cut keeps as much as fits, not only whole large pieces: with 1000 bytes of room after the
// files most of them carry output.
TEST(ExecutionResultJSONTest, CutKeepsWhatFits) {
  ExecutionResult r;
  r.ExecutionDetails.SetLogs(std::string(100000, 'o'), "");
  const auto parsed =
      nlohmann::json::parse(ExecutionResultJSON(std::move(r), 1000), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  const std::string got = parsed["executionDetails"].value("scannerOutLogs", "");
  EXPECT_GE(got.find('\n'), 800u) << got.size();
}

// Multi-byte characters are never split by a cut: the text before the marker decodes to the
// start of the original, with no replacement character.
TEST(ExecutionResultJSONTest, CutNeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "\xc3\xa9\xe2\x82\xac"; // é €
  }
  for (std::uint64_t budget : {1000u, 16385u, 40001u, 65537u}) {
    ExecutionResult r;
    r.ExecutionDetails.SetLogs(text, "");
    bool cut = false;
    const auto parsed =
        nlohmann::json::parse(ExecutionResultJSON(std::move(r), budget, &cut), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_TRUE(cut);
    const std::string got = parsed["executionDetails"].value("scannerOutLogs", "");
    EXPECT_EQ(got.find("\xef\xbf\xbd"), std::string::npos) << budget;
    const std::string kept = got.substr(0, got.find("\n[output cut here"));
    EXPECT_EQ(text.rfind(kept, 0), 0u) << budget;
    EXPECT_GT(kept.size(), 0u) << budget;
  }
}

// The budgeted form writes what the plain form writes when nothing needs cutting, also with no
// limit at all over small files (the room must not wrap around).
TEST(ExecutionResultJSONTest, BudgetedFormMatchesThePlainFormWhenAllFits) {
  for (const std::uint64_t budget : {std::uint64_t{1} << 20, UINT64_MAX}) {
    ExecutionResult r;
    r.ExecutionID = "e";
    r.RobotID = "r";
    r.Status = StatusFailed;
    r.ExecutionTime = "2m0s";
    r.ExecutionError = "x <y>";
    r.ExecutionDetails.SetLogs("out \xff", "err \"q\"");
    r.ExecutionOutput = {"bXNn", "cmVz", "ZXJy"};
    const std::string plain = ExecutionResultJSON(r);
    EXPECT_EQ(ExecutionResultJSON(std::move(r), budget), plain) << budget;
  }
}

TEST(ExecutionDetailsTest, LockedOperations) {
  ExecutionDetails d;
  d.SetLogs("o1 ", "e1 ");
  d.AppendScannerOutLogs("o2 ");
  d.AppendScannerErrLogs("e2 ");
  d.PrependScannerErrLogs("error text");
  EXPECT_EQ(d.ScannerOutLogs(), "o1 o2 ");
  EXPECT_EQ(d.ScannerErrLogs(), "error texte1 e2 ");

  ExecutionDetails copy = d;
  d.SetScannerOutLogs("changed");
  EXPECT_EQ(copy.ScannerOutLogs(), "o1 o2 ");
  copy = d;
  EXPECT_EQ(copy.ScannerOutLogs(), "changed");
}

TEST(ExecutionDetailsTest, SnapshotsNeverSeeAHalfUpdate) {
  // A worker replaces both texts together while the handler takes snapshots; each snapshot
  // must show a matching pair.
  ExecutionDetails d("0", "0");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      d.SetLogs(std::to_string(i), std::to_string(i));
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // The copy itself, taken while the writer runs, is under test.
    const ExecutionDetails snap = d; // NOLINT(performance-unnecessary-copy-initialization)
    ASSERT_EQ(snap.ScannerOutLogs(), snap.ScannerErrLogs());
  }
  stop = true;
  writer.join();
}

} // namespace
} // namespace qrp::task
