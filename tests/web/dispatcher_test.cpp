// The dispatcher over in-memory streams, with the real services built from a test agent.
#include "web/dispatcher.h"

#include <gtest/gtest.h>

#include "base/transaction.h"
#include "protocol/http_request_parser.h"
#include "protocol/http_server.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"

namespace qrp::web {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

class DispatcherTest : public ::testing::Test {
protected:
  DispatcherTest() {
    saved_ = newServer;
    cfg.AgentPath.ConfigPath = agent.ConfigPath();
    cfg.AgentPath.KeyPasswordFile = agent.PasswordFilePath();
    cfg.PluginPath = {"/rpa/execute", "/rpa/install", "/rpa/uninstall"};
    cfg.BrokerPath.ExecutionResult = "/results";
    cfg.Conda.InstallationPath = dir.Path("micromamba");
    cfg.Conda.DownloadPath = dir.Path("download");
    cfg.Conda.Executor = {"conda.yaml", "app.py", dir.Path("work"), "Output"};
    SetCurrentTransaction("quorvane-rpa-plugin");
  }
  ~DispatcherTest() override { newServer = saved_; }

  // Serves `input` as standard input; returns StartProcess's error, the output in `out`.
  ErrorPtr serve(const std::string& input) {
    newServer = [this, input](const config::PluginConfig& c) {
      output = std::make_shared<protocol::StringWriter>();
      return std::make_unique<Server>(
          c, protocol::ServerHTTPFactory{}.GetServer(protocol::NewStringReader(input), output));
    };
    return StartProcess(cfg);
  }
  std::string out() const { return output ? output->Data() : std::string(); }

  testing::TempDir dir;
  testing::TestAgent agent;
  config::PluginConfig cfg;
  std::shared_ptr<protocol::StringWriter> output;

private:
  std::function<std::unique_ptr<Server>(const config::PluginConfig&)> saved_;
};

TEST_F(DispatcherTest, EmptyInputIsAnswered500WithTheReadersError) {
  testing::LogCapture cap(log::LevelDebug);
  EXPECT_THAT(serve(""), IsOk());
  const std::string text = protocol::ErrEndOfStream->Text();
  EXPECT_EQ(out(), "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
                   "Content-Type: text/plain\r\nTessarine-Plugin-Error-Code: " +
                       text + "\r\nX-Request-Id: \r\n\r\n" + text);
  EXPECT_EQ(CurrentTransaction(), "quorvane-rpa-plugin");
  EXPECT_TRUE(cap.Contains("Response failure: Status 500"));
}

TEST_F(DispatcherTest, UnknownPathIs404WithTheRequestIdentifierEchoed) {
  struct Case {
    std::string name, requestIDHeader, wantID;
    bool clearPaths;
  } cases[] = {
      {"unknown path", "X-Request-Id: abc-1\r\n", "abc-1", false},
      {"no identifier", "", "", false},
      {"no configured paths", "x-request-id: abc-2\r\n", "abc-2", true},
  };
  for (const auto& c : cases) {
    if (c.clearPaths) {
      cfg.PluginPath = {};
    }
    const std::string target = c.clearPaths ? "/rpa/execute" : "/rpa/other";
    EXPECT_THAT(serve("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + c.requestIDHeader + "\r\n"),
                IsOk())
        << c.name;
    EXPECT_EQ(out(), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                     "Tessarine-Plugin-Error-Code: ErrInvalidPluginPath\r\nX-Request-Id: " +
                         c.wantID + "\r\n\r\nErrInvalidPluginPath")
        << c.name;
    EXPECT_EQ(CurrentTransaction(), c.wantID) << c.name;
  }
}

TEST_F(DispatcherTest, RoutedHandlerErrorIsLoggedAndItsResponseSent) {
  testing::LogCapture cap(log::LevelDebug);
  // No task at all: the execute handler answers 400 and returns the decryption error.
  EXPECT_THAT(serve("POST /rpa/execute?src=test HTTP/1.1\r\nX-Request-Id: r-7\r\n"
                    "Content-Length: 0\r\n\r\n"),
              IsOk());
  // The execute answer announces its length.
  const std::string body = out().substr(out().find("\r\n\r\n") + 4);
  EXPECT_EQ(out().rfind("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) +
                            "\r\nContent-Type: text/json\r\nTessarine-Plugin-Broker-Path: "
                            "/results\r\nTessarine-Plugin-Persist-Data: true\r\nX-Request-Id: "
                            "r-7\r\n\r\n"
                            R"({"executionId":"","robotId":"","status":"Failed",)",
                        0),
            0u)
      << out();
  EXPECT_TRUE(cap.Contains("Route handle error"));
  EXPECT_TRUE(cap.Contains("Request Error"));
  EXPECT_TRUE(cap.Contains("ReceiveRequest: Status"));
  EXPECT_EQ(CurrentTransaction(), "r-7");
}

TEST_F(DispatcherTest, ServiceThatCannotBeBuiltStopsBeforeTheRequest) {
  cfg.AgentPath.ConfigPath = dir.Path("absent.json");
  auto err = serve("GET /rpa/other HTTP/1.1\r\n\r\n");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err,
              HasErrorText(StartsWith("code: AgentServiceError, message: failed to read agent core "
                                      "private key, error: code: AgentCoreConfigError")));
  EXPECT_EQ(out(), "");
}

} // namespace
} // namespace qrp::web
