// The execute handler: where the task comes from, the three statuses and the result record.
#include "web/rpa_handler.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "handler_fakes.h"
#include "support/error_matchers.h"

namespace qrp::web {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

constexpr std::string_view kTask =
    R"({"executionId":"e1","robotId":"r1","context":"system","script":"eA==","executionTimeoutInSeconds":5})";

class RpaHandlerTest : public ::testing::Test {
protected:
  RpaHandlerTest() {
    saved_ = elapsedSince;
    elapsedSince = [](std::chrono::steady_clock::time_point) { return std::string("1.5s"); };
    agent->plain["ENC"] = std::string(kTask);
  }
  ~RpaHandlerTest() override { elapsedSince = saved_; }

  std::pair<protocol::Response, ErrorPtr> execute(protocol::Request& req) {
    RpaHandler handler(broker, agent, executor);
    return handler.Execute(req);
  }

  config::BrokerPath broker{"/results"};
  std::shared_ptr<fakes::FakeAgent> agent = std::make_shared<fakes::FakeAgent>();
  std::shared_ptr<fakes::FakeExecutor> executor = std::make_shared<fakes::FakeExecutor>();

private:
  std::function<std::string(std::chrono::steady_clock::time_point)> saved_;
};

TEST_F(RpaHandlerTest, SuccessAnswers200WithTheResultAndHeaders) {
  executor->behaviour = [](task::TaskInput&, const auto& details) {
    details->SetLogs("out ", "");
    return task::ExecutionOutput{"", "UmVzdWx0", ""};
  };
  auto req = fakes::NewRequest("req-9");
  req.Headers.SetKeyValue(protocol::HeaderTaskInput, "ENC");
  auto [resp, err] = execute(req);

  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.TransactionID, "req-9");
  EXPECT_EQ(resp.Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(resp.Headers.GetKeyValue("Tessarine-Plugin-Broker-Path"), "/results");
  EXPECT_EQ(resp.Headers.GetKeyValue("Tessarine-Plugin-Persist-Data"), "true");
  EXPECT_EQ(resp.Headers.GetKeyValue("X-Request-Id"), "req-9");
  EXPECT_EQ(
      fakes::BodyOf(resp),
      R"({"executionId":"e1","robotId":"r1","status":"Success","executionTime":"1.5s",)"
      R"("executionDetails":{"scannerOutLogs":"out "},"executionOutput":{"result":"UmVzdWx0"}})");
  EXPECT_EQ(executor->lastTransaction, "req-9");
  EXPECT_EQ(executor->lastTask.ExecutionTimeoutInSeconds, 5);
}

TEST_F(RpaHandlerTest, HeaderWinsAndTheBodyStaysUnread) {
  auto body = std::make_shared<fakes::BrokenBody>();
  auto req = fakes::NewRequest();
  req.Headers.SetKeyValue(protocol::HeaderTaskInput, "ENC");
  req.Body = body;
  auto [resp, err] = execute(req);
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(body->reads, 0);
}

TEST_F(RpaHandlerTest, TaskThatCannotBeObtainedAnswers400) {
  agent->plain["ARRAY"] = "[1]";
  agent->plain["BADTIMEOUT"] =
      R"({"executionID":"e2","robotID":"r2","executionTimeoutInSeconds":"9"})";
  struct Case {
    std::string name;
    std::function<void(protocol::Request&)> setup;
    std::string errPrefix, executionID, robotID;
  } cases[] = {
      {"nothing sent", [](protocol::Request&) {},
       "code: CryptoManagerError, message: failed to decrypt with OAEP", "", ""},
      {"body breaks off",
       [](protocol::Request& r) { r.Body = std::make_shared<fakes::BrokenBody>(); },
       "error reading task input unexpected EOF", "", ""},
      {"body is the task",
       [](protocol::Request& r) { r.Body = protocol::NewStringReader("ARRAY"); },
       "json: cannot unmarshal array", "", ""},
      {"wrong type keeps what was read",
       [](protocol::Request& r) { r.Headers.SetKeyValue(protocol::HeaderTaskInput, "BADTIMEOUT"); },
       "json: cannot unmarshal string", "e2", "r2"},
  };
  for (const auto& c : cases) {
    auto req = fakes::NewRequest();
    c.setup(req);
    auto [resp, err] = execute(req);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_THAT(err, HasErrorText(StartsWith(c.errPrefix))) << c.name;
    EXPECT_EQ(resp.Status, 400) << c.name;
    ASSERT_NE(resp.Body, nullptr);
    const auto announced = resp.Body->Size();
    const std::string text = fakes::BodyOf(resp);
    EXPECT_EQ(announced, text.size()) << c.name << ": every execute answer has its length";
    auto body = nlohmann::json::parse(text);
    EXPECT_EQ(body["status"], "Failed") << c.name;
    EXPECT_EQ(body["executionId"], c.executionID) << c.name;
    EXPECT_EQ(body["robotId"], c.robotID) << c.name;
    EXPECT_EQ(body["executionError"], err->Text()) << c.name;
    EXPECT_EQ(body["executionDetails"]["scannerErrLogs"], err->Text()) << c.name;
    EXPECT_EQ(body["executionOutput"], nlohmann::json::object()) << c.name;
  }
  EXPECT_EQ(executor->calls, 0);
}

TEST_F(RpaHandlerTest, PipelineFailureAnswers500WithTheErrorBeforeTheOutput) {
  executor->behaviour = [](task::TaskInput&, const auto& details) -> Result<task::ExecutionOutput> {
    details->SetLogs("partial ", "Traceback <x> ");
    return Fail(NewServiceError("CondaExecutionError", "bot execution failed",
                                NewError("failed & stopped")));
  };
  broker.ExecutionResult.clear();
  auto req = fakes::NewRequest("");
  req.Headers.SetKeyValue(protocol::HeaderTaskInput, "ENC");
  auto [resp, err] = execute(req);

  ASSERT_NE(err, nullptr);
  EXPECT_EQ(resp.Status, 500);
  EXPECT_FALSE(resp.Headers.Has("Tessarine-Plugin-Broker-Path"));
  EXPECT_EQ(resp.TransactionID.size(), 36u) << "a new UUID stands in for the missing identifier";
  EXPECT_EQ(executor->lastTransaction, resp.TransactionID);
  const std::string text =
      "code: CondaExecutionError, message: bot execution failed, error: failed & stopped";
  EXPECT_EQ(fakes::BodyOf(resp),
            R"({"executionId":"e1","robotId":"r1","status":"Failed","executionTime":"1.5s",)"
            R"("executionError":"code: CondaExecutionError, message: bot execution failed, error: )"
            R"(failed \u0026 stopped","executionDetails":{"scannerOutLogs":"partial ",)"
            R"("scannerErrLogs":"code: CondaExecutionError, message: bot execution failed, )"
            R"(error: failed \u0026 stoppedTraceback \u003cx\u003e "},"executionOutput":{}})");
  EXPECT_EQ(err->Text(), text);
}

// A deployment the folder check refuses fails the run before it starts, with the usual failed
// record: the task's identifiers, the refusal as the error and at the head of the error output.
TEST_F(RpaHandlerTest, RefusedFoldersAnswer500BeforeTheRun) {
  ErrorPtr refusal = NewError("refused: the folder of conda.executor.workDirectory");
  RpaHandler handler(broker, agent, executor, [&] { return refusal; });
  auto req = fakes::NewRequest("req-7");
  req.Headers.SetKeyValue(protocol::HeaderTaskInput, "ENC");
  auto [resp, err] = handler.Execute(req);

  EXPECT_EQ(err, refusal);
  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(executor->calls, 0);
  EXPECT_EQ(fakes::BodyOf(resp),
            R"({"executionId":"e1","robotId":"r1","status":"Failed","executionTime":"1.5s",)"
            R"("executionError":"refused: the folder of conda.executor.workDirectory",)"
            R"("executionDetails":{"scannerErrLogs":"refused: the folder of )"
            R"(conda.executor.workDirectory"},"executionOutput":{}})");
}

// Running out of memory anywhere on the way (here: in the run) is still answered with the
// failed-run record the agent reads, never with a bare error text; a library's exception the
// same way. The identifiers are those read so far.
TEST_F(RpaHandlerTest, OutOfMemoryIsAnsweredWithTheFailedRunRecord) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string error;
  } cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); },
       "the plugin ran out of memory (std::bad_alloc)"},
      {"library exception", [] { throw std::length_error("basic_string::_M_create"); },
       "request failed: basic_string::_M_create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    executor->behaviour = [&](task::TaskInput&,
                              const auto& details) -> Result<task::ExecutionOutput> {
      details->SetLogs(std::string(1000, 'o'), "");
      c.thrower();
      return task::ExecutionOutput{};
    };
    auto req = fakes::NewRequest("req-oom");
    req.Headers.SetKeyValue(protocol::HeaderTaskInput, "ENC");
    auto [resp, err] = execute(req);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_EQ(resp.Status, 500);
    EXPECT_EQ(resp.TransactionID, "req-oom");
    EXPECT_EQ(resp.Headers.GetKeyValue("Content-Type"), "text/json");
    EXPECT_EQ(fakes::BodyOf(resp),
              R"({"executionId":"e1","robotId":"r1","status":"Failed","executionTime":"1.5s",)"
              R"("executionError":")" +
                  c.error + R"(","executionDetails":{"scannerErrLogs":")" + c.error +
                  R"("},"executionOutput":{}})");
  }
}

// Result files the collection left out are named at the end of the error output of a
// successful answer.
TEST_F(RpaHandlerTest, LeftOutResultFilesAreNamedInTheErrorOutput) {
  executor->behaviour = [](task::TaskInput&, const auto& details) {
    details->SetLogs("", "warning: x ");
    task::ExecutionOutput out{"", "UmVzdWx0", ""};
    out.LeftOut = "result file Error.txt left out: why ";
    return out;
  };
  auto req = fakes::NewRequest("req-1");
  req.Headers.SetKeyValue(protocol::HeaderTaskInput, "ENC");
  auto [resp, err] = execute(req);
  EXPECT_THAT(err, IsOk());
  auto body = nlohmann::json::parse(fakes::BodyOf(resp));
  EXPECT_EQ(body["executionDetails"]["scannerErrLogs"],
            "warning: x result file Error.txt left out: why ");
  EXPECT_EQ(body["executionOutput"], nlohmann::json({{"result", "UmVzdWx0"}}));
}

} // namespace
} // namespace qrp::web
