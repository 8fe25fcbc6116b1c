// The install and uninstall handlers: the quoted Base64 result record and the error answer.
#include "web/conda_handler.h"

#include <gtest/gtest.h>

#include "handler_fakes.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"

namespace qrp::web {
namespace {

using ::qrp::testing::IsOk;

class CondaHandlerTest : public ::testing::Test {
protected:
  CondaHandlerTest() {
    saved_ = currentTimeUTC;
    currentTimeUTC = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1721136290)) +
             std::chrono::milliseconds(500);
    };
  }
  ~CondaHandlerTest() override { currentTimeUTC = saved_; }

  std::shared_ptr<fakes::FakeConda> conda = std::make_shared<fakes::FakeConda>();
  CondaHandler handler{conda};

private:
  std::function<std::chrono::system_clock::time_point()> saved_;
};

// Each record names its own request, and the request's log ends with an Info line saying it
// is done.
TEST_F(CondaHandlerTest, SuccessSendsTheResultRecordAsQuotedBase64) {
  using Handle = std::pair<protocol::Response, ErrorPtr> (CondaHandler::*)(protocol::Request&);
  struct Case {
    Handle handle;
    std::string messageType, lastLine;
  };
  const Case cases[] = {
      {&CondaHandler::Install, "install", "micromamba install finished successfully"},
      {&CondaHandler::Uninstall, "uninstall", "micromamba uninstall finished successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messageType);
    testing::LogCapture cap(log::LevelDebug);
    auto body = std::make_shared<fakes::BrokenBody>();
    auto req = fakes::NewRequest("req-4");
    req.Body = body;
    auto [resp, err] = (handler.*c.handle)(req);

    EXPECT_THAT(err, IsOk());
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.Headers.GetKeyValue("Content-Type"), "text/json");
    EXPECT_EQ(resp.Headers.GetKeyValue("Tessarine-Plugin-Persist-Data"), "true");
    EXPECT_FALSE(resp.Headers.Has("Tessarine-Plugin-Broker-Path"));
    EXPECT_EQ(resp.TransactionID, "req-4");
    EXPECT_EQ(body->reads, 0);

    const std::string text = fakes::BodyOf(resp);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.front(), '"');
    EXPECT_EQ(text.back(), '"');
    EXPECT_EQ(Base64Decode(text.substr(1, text.size() - 2)).value_or(""),
              R"({"resultCode":0,"errorMessage":"","timestampUTC":"2024-07-16T13:24:50.5Z",)"
              R"("messageType":")" +
                  c.messageType + R"("})");
    const std::string logged = cap.Text();
    const size_t last = logged.rfind('\n', logged.size() - 2);
    const std::string lastLine = logged.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_NE(lastLine.find("INFO"), std::string::npos) << logged;
    EXPECT_NE(lastLine.find(c.lastLine), std::string::npos) << logged;
  }
  EXPECT_EQ(conda->installTxn, "req-4");
  EXPECT_EQ(conda->uninstallTxn, "req-4");
}

TEST_F(CondaHandlerTest, FailureSendsTheErrorTextToTheErrorsPath) {
  conda->installErr = NewServiceError("MicromambaError", "failed to install micromamba",
                                      NewError("checksum <mismatch>"));
  conda->uninstallErr = NewServiceError("MicromambaError", "failed to remove micromamba");
  testing::LogCapture cap(log::LevelError);

  auto req = fakes::NewRequest("req-5");
  auto [resp, err] = handler.Install(req);
  EXPECT_EQ(err, conda->installErr);
  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(fakes::BodyOf(resp), conda->installErr->Text());
  EXPECT_EQ(resp.Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(resp.Headers.GetKeyValue("Tessarine-Plugin-Broker-Path"), "/errors");
  EXPECT_EQ(resp.Headers.GetKeyValue("Tessarine-Plugin-Persist-Data"), "false");
  EXPECT_EQ(resp.TransactionID, "req-5");
  EXPECT_TRUE(cap.Contains("CondaInstallError"));
  EXPECT_TRUE(cap.Contains(conda->installErr->Text()));

  cap.Clear();
  auto [uresp, uerr] = handler.Uninstall(req);
  EXPECT_EQ(uerr, conda->uninstallErr);
  EXPECT_EQ(uresp.Status, 500);
  EXPECT_EQ(fakes::BodyOf(uresp), "code: MicromambaError, message: failed to remove micromamba");
  EXPECT_EQ(cap.Text(), "");
}

// A refused deployment is answered like a failed install or removal, and nothing is touched.
TEST_F(CondaHandlerTest, RefusedFoldersAnswer500BeforeInstallOrRemoval) {
  ErrorPtr refusal = NewError("refused: the folder of conda.installationPath");
  CondaHandler refusing(conda, [&] { return refusal; });
  using Handle = std::pair<protocol::Response, ErrorPtr> (CondaHandler::*)(protocol::Request&);
  for (Handle handle : {&CondaHandler::Install, &CondaHandler::Uninstall}) {
    auto req = fakes::NewRequest("req-6");
    auto [resp, err] = (refusing.*handle)(req);
    EXPECT_EQ(err, refusal);
    EXPECT_EQ(resp.Status, 500);
    EXPECT_EQ(fakes::BodyOf(resp), refusal->Text());
    EXPECT_EQ(resp.Headers.GetKeyValue("Tessarine-Plugin-Broker-Path"), "/errors");
  }
  EXPECT_EQ(conda->installTxn, "");
  EXPECT_EQ(conda->uninstallTxn, "");
}

} // namespace
} // namespace qrp::web
