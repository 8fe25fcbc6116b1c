// The plugin's framing and dispatch answers through the built binary: an empty standard input,
// a path nobody serves, and an agent configuration that is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/http_request_parser.h"
#include "support/e2e_sandbox.h"

namespace qrp::testing {
namespace {

using ::testing::HasSubstr;

TEST(ProtocolE2E, EmptyInputIsAnsweredWith500AndTheEndOfInputError) {
  PluginSandbox box;
  const HttpResponse res = box.Send("");
  ASSERT_EQ(res.error, "") << box.LastRun().out;
  EXPECT_EQ(box.LastRun().exitCode, 0);
  EXPECT_EQ(res.statusLine, "HTTP/1.1 500 Internal Server Error");
  const std::string eoi = protocol::ErrEndOfStream->Text();
  EXPECT_EQ(res.body, eoi);
  EXPECT_EQ(res.Header("Tessarine-Plugin-Error-Code"), eoi);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(res.HasHeader("X-Request-Id"));
  EXPECT_EQ(res.Header("X-Request-Id"), "");
}

TEST(ProtocolE2E, UnknownPathIsAnswered404WithTheRequestIdEchoed) {
  PluginSandbox box;
  const HttpResponse res =
      box.Send(HttpRequest("POST", "/rpa/execute/", {{"X-Request-Id", "req-404"}}, "ignored"));
  ASSERT_EQ(res.error, "") << box.LastRun().out;
  EXPECT_EQ(box.LastRun().exitCode, 0);
  EXPECT_EQ(res.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(res.body, "ErrInvalidPluginPath");
  EXPECT_EQ(res.Header("Tessarine-Plugin-Error-Code"), "ErrInvalidPluginPath");
  EXPECT_EQ(res.Header("X-Request-Id"), "req-404");
  ASSERT_FALSE(res.headers.empty());
  EXPECT_EQ(res.headers.front(), (std::pair<std::string, std::string>{"Connection", "close"}));
  EXPECT_FALSE(res.HasHeader("Content-Length"));
}

TEST(ProtocolE2E, MissingAgentConfigurationIsAnsweredWith500AndLogsTwoErrors) {
  PluginSandbox box;
  box.Config()["agentPath"]["configPath"] = box.Path("agent/no_such_core_cfg.json");
  const ChildRun run = box.RunPlugin(
      HttpRequest("POST", "/rpa/execute", {{"X-Request-Id", "req-nocfg"}}, "whatever"));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  const HttpResponse res = ParseHttpResponse(run.out);
  ASSERT_EQ(res.error, "") << run.out;
  EXPECT_EQ(res.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_THAT(res.body, HasSubstr("agentPath.configPath ("));
  // "Response Failure" first, then "Request Error", both carrying the agent service's error.
  const auto failure = run.err.find("Response Failure Error while sending response");
  const auto request = run.err.find("Request Error Unable to process Request");
  ASSERT_NE(failure, std::string::npos) << run.err;
  ASSERT_NE(request, std::string::npos) << run.err;
  EXPECT_LT(failure, request);
  for (const auto at : {failure, request}) {
    const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr("failed to read agent core private key"));
  }
}

} // namespace
} // namespace qrp::testing
