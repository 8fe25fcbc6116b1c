// The log file-name rule and the invocation facts behind it, with POSIX paths.
#include <gtest/gtest.h>

#include "log/config.h"
#include "log/host.h"
#include "log_test_util.h"

namespace qrp::log {
namespace {

// The path rule needs a fresh process, since SetInvocationPath changes state that the whole
// process shares.
TEST(Config, FileNameRule) {
  test::InFreshProcess([] {
    SetInvocationPath("/opt/agent/plugins/rpa.exe");
    EXPECT_EQ(ProcessName(), "rpa.exe");
    EXPECT_EQ(InvocationPath(), "/opt/agent/plugins");
    const std::pair<std::string, std::string> cases[] = {
        {"", "/opt/agent/plugins/rpa.exe.log"},
        {"rpa.exe", "/opt/agent/plugins/rpa.exe.log"},
        {"Audit Trail Log", "/opt/agent/plugins/rpa.exe-AuditTrailLog.log"},
    };
    // An empty name and the process's own name both give the plain file. Another name is appended
    // after a hyphen with its spaces dropped, and the result is stored in FileName.
    for (const auto& [name, file] : cases) {
      Config c;
      c.Name = name;
      EXPECT_EQ(c.fileName(), file) << name;
      EXPECT_EQ(c.FileName, file);
    }
    Config given;
    given.FileName = "logs/mine.txt";
    EXPECT_EQ(given.fileName(), "logs/mine.txt");

    // Without a folder part the folder is ".", and the log name gets no prefix.
    SetInvocationPath("rpa");
    EXPECT_EQ(InvocationPath(), ".");
    Config bare;
    EXPECT_EQ(bare.fileName(), "rpa.log");
  });
}

} // namespace
} // namespace qrp::log
