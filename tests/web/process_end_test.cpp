// The process ends right after the response when a timed-out bot run is still going: exit code
// 0, the whole response written, no crash from the worker that keeps running and logging.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "protocol/http_server.h"
#include "rpa/executor.h"
#include "rpa/fakes.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"
#include "web/dispatcher.h"

namespace qrp::web {
namespace {

// Writes straight through to a file, so that nothing waits in a buffer at the process end.
class FileWriter final : public protocol::Writer {
public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary) {}
  ErrorPtr Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    out_.flush();
    return out_ ? nullptr : NewError("write failed");
  }

private:
  std::ofstream out_;
};

// Leaves a bot run behind that outlives its time limit and goes on logging.
void leaveTimedOutRunBehind(const std::string& dir) {
  auto conda = std::make_shared<rpa::fakes::FakeConda>();
  conda->behaviour = [](const Context&, const rpa::fakes::BotCall&,
                        const std::shared_ptr<task::ExecutionDetails>& details) -> ErrorPtr {
    for (;;) {
      log::PluginLog().Info("bot", "still running");
      details->SetLogs("more ", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  config::BotRunSettings cfg{"conda.yaml", "app.py", dir + "/work", "Output"};
  auto pipeline = rpa::NewExecutor(cfg, std::make_shared<rpa::fakes::IdentityEncryptor>(), conda,
                                   std::make_shared<rpa::fakes::FakeHome>());
  task::TaskInput task{"r1", "system", "bot", "eA==", "", 1, ""};
  auto got = pipeline->Run(Context(), "t", task, std::make_shared<task::ExecutionDetails>());
  if (got || rpa::BotRunsInFlight() != 1) {
    std::_Exit(7);
  }
}

TEST(ProcessEndDeathTest, EndsAtOnceAfterTheResponseWhileATimedOutRunGoesOn) {
  // Where death tests cannot fork (Windows), the statement runs in a new process that starts
  // the test over: the folder made here reaches it through the environment.
  constexpr const char* kDirVar = "QRP_TEST_PROCESS_END_DIR";
  std::optional<testing::TempDir> made;
  const char* inherited = std::getenv(kDirVar);
  if (inherited == nullptr || *inherited == '\0') {
    made.emplace();
    testing::SetEnvVar(kDirVar, made->Path());
  }
  const std::string dir = made ? made->Path() : inherited;
  testing::TestAgent agent;
  config::PluginConfig cfg;
  cfg.AgentPath = {agent.ConfigPath(), agent.PasswordFilePath()};
  cfg.PluginPath = {"/rpa/execute", "/rpa/install", "/rpa/uninstall"};
  const std::string responseFile = (std::filesystem::path(dir) / "response").string();

  EXPECT_EXIT(
      {
        testing::LogCapture cap(log::LevelInfo);
        leaveTimedOutRunBehind(dir);
        newServer = [&](const config::PluginConfig& c) {
          return std::make_unique<Server>(
              c, protocol::ServerHTTPFactory{}.GetServer(
                     protocol::NewStringReader("GET /x HTTP/1.1\r\nX-Request-Id: q\r\n\r\n"),
                     std::make_shared<FileWriter>(responseFile)));
        };
        (void)StartProcess(cfg);
        std::_Exit(9); // StartProcess must not come back while the run goes on
      },
      ::testing::ExitedWithCode(0), "");
  testing::SetEnvVar(kDirVar, "");
  std::ifstream in(responseFile, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Tessarine-Plugin-Error-Code: ErrInvalidPluginPath\r\nX-Request-Id: q\r\n\r\n"
            "ErrInvalidPluginPath");
}

} // namespace
} // namespace qrp::web
