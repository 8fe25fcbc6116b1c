#include <gtest/gtest.h>

#include <thread>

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
