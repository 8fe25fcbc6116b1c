// Loggers on the standard streams: the plugin's own setup, JSON records with sampling on
// standard error, closing of the log file on reconfiguration.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/host.h"
#include "log/plugin_logger.h"
#include "log/registry.h"
#include "log_test_util.h"
#include "support/error_matchers.h"

namespace qrp::log {
namespace {

using ::qrp::testing::IsOk;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Sends file descriptor 2 to a file while it lives.
class StderrToFile {
public:
  explicit StderrToFile(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

private:
  int saved_;
};

int openDescriptorsOf(const fs::path& file) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) {
      ++n;
    }
  }
  return n;
}

TEST(PluginLogger, SetUpOnStandardErrorThenReconfigured) {
  test::InFreshProcess([] {
    SetInvocationPath("/opt/agent/quorvane-rpa-plugin");
    test::FixedClock clock;
    test::TempDir dir;
    const fs::path captured = dir.Path() / "stderr.txt";
    std::string wrongSecondCreate;
    int line = 0;
    {
      StderrToFile redirect(captured);
      ASSERT_THAT(CreateFromInitialConfig(), IsOk());
      Log* plugin = &PluginLog();
      EXPECT_EQ(Get().get(), plugin) << "components fetch the same logger with Get";
      // clang-format off
      line = __LINE__; PluginLog().Info("quorvane-rpa-plugin", "Starting %s", "RPA-PLUGIN");
      // clang-format on
      PluginLog().Debug("quorvane-rpa-plugin", "not at INFO");

      const ErrorPtr again = CreateFromInitialConfig();
      ASSERT_NE(again, nullptr);
      wrongSecondCreate = again->Text();
      EXPECT_EQ(&PluginLog(), plugin);

      ASSERT_THAT(UpdateLogger(LevelDebug, 7, 2), IsOk());
      EXPECT_EQ(&PluginLog(), plugin) << "reconfigured in place";
      const Config c = PluginLog().CurrentConfig();
      EXPECT_EQ(c.MaxSize, 7);
      EXPECT_EQ(c.MaxBackups, 2);
      EXPECT_EQ(c.ServiceName, "RPA-PLUGIN");
      EXPECT_EQ(c.Destination, DestinationStderr);
      PluginLog().Debug("req-1", "now at DEBUG");
    }
    EXPECT_EQ(wrongSecondCreate,
              "error while initializing a logger: LoggerAlreadyInitialized for name :: "
              "quorvane-rpa-plugin and File :: /opt/agent/quorvane-rpa-plugin.log");
    const std::string head = "2024/03/05 14:07:09.045213 " + Hostname("-") + " RPA-PLUGIN ";
    const std::string src = "log/std_stream_posix_test.cpp:";
    EXPECT_THAT(test::SplitLines(test::ReadFile(captured)),
                ElementsAre(head + "quorvane-rpa-plugin " + src + std::to_string(line) +
                                ": INFO   Starting RPA-PLUGIN",
                            ::testing::StartsWith(head + "req-1 " + src)));
    EXPECT_THAT(test::ReadFile(captured), ::testing::EndsWith(": DEBUG  now at DEBUG\n"));
  });
}

TEST(StandardStreams, JSONRecordsOnStandardErrorAreSampled) {
  test::FixedClock clock;
  test::TempDir dir;
  const fs::path captured = dir.Path() / "stderr.txt";
  Config c;
  c.Name = test::UniqueName("sampled");
  c.Destination = DestinationStderr;
  c.LogFormat = "JSON";
  LogPtr log = Create(c).log;
  {
    StderrToFile redirect(captured);
    for (int i = 1; i <= 250; ++i) {
      log->Info("t", "record %d", i);
    }
  }
  // Every JSON record has an empty backend message, so all share one sampling counter.
  const std::vector<std::string> lines = test::SplitLines(test::ReadFile(captured));
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_THAT(lines[99], ::testing::HasSubstr("\"Message\":\"record 100\""));
  EXPECT_THAT(lines[100], ::testing::HasSubstr("\"Message\":\"record 200\""));
}

TEST(StandardStreams, DiscardWritesNothingInEitherFormat) {
  test::TempDir dir;
  const fs::path captured = dir.Path() / "stderr.txt";
  {
    StderrToFile redirect(captured);
    for (const char* format : {"Text", "JSON"}) {
      Config c;
      c.Name = test::UniqueName("discard");
      c.Destination = DestinationDiscard;
      c.LogFormat = format;
      LogPtr log = Create(c).log;
      log->Fatal("t", "C", "nowhere");
      EXPECT_THAT(log->Sync(), IsOk());
    }
  }
  EXPECT_EQ(test::ReadFile(captured), "");
}

TEST(StandardStreams, UpdateFromFileToStandardErrorClosesTheLogFile) {
  test::TempDir dir;
  const fs::path file = dir.Path() / "app.log";
  Config c;
  c.Name = test::UniqueName("closing");
  c.FileName = file.string();
  c.Destination = DestinationFile;
  LogPtr log = Create(c).log;
  log->Info("t", "opens the file");
  EXPECT_EQ(openDescriptorsOf(file), 1);

  c.Destination = DestinationStderr;
  c.LogLevel = LevelOff;
  ASSERT_THAT(Update(c).err, IsOk());
  EXPECT_EQ(openDescriptorsOf(file), 0);
  // Standard error stays usable after STDERR is configured again.
  ASSERT_THAT(Update(c).err, IsOk());
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
}

} // namespace
} // namespace qrp::log
