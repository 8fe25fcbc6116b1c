// Capturing a process's two output streams: line cutting, the captured texts in the details
// record, failures, over-long lines and large outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "conda/command/context_cmd.h"
#include "conda/conda_fakes.h"
#include "process/process.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "task/execution_result.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

// Hands out a fixed text a few bytes at a time, then the end of the stream or an error.
class ChunkedReader final : public process::PipeReader {
public:
  ChunkedReader(std::string text, size_t chunk, bool failAtEnd = false)
      : text_(std::move(text)), chunk_(chunk), failAtEnd_(failAtEnd) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (pos_ == text_.size()) {
      if (failAtEnd_) {
        return Fail(NewError("read failed"));
      }
      return size_t{0};
    }
    const size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

private:
  std::string text_;
  size_t chunk_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

TEST(LogFromScanner, CutsLinesAndAppendsOneBlankEach) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a b "},
      {"a\nb", "a b "},
      {"\n", " "},
      {"a\n\nb\n", "a  b "},
      {"a\rb\n", "a\rb "},
      {"last\r", "last "},
      {"tab\there \n", "tab\there  "},
  };
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    for (const auto& c : cases) {
      ChunkedReader reader(c.in, chunk);
      EXPECT_EQ(logFromScanner("t", reader), c.want) << "chunk " << chunk << " input " << c.in;
    }
  }
}

TEST(LogFromScanner, LogsEachLineUnchangedAtDebug) {
  qrp::testing::LogCapture logs(log::LevelDebug);
  ChunkedReader reader("100% done %d %s %w\r\nsecond line\n", 7);
  EXPECT_EQ(logFromScanner("txn-42", reader), "100% done %d %s %w second line ");
  const std::string text = logs.Text();
  const size_t first = text.find("100% done %d %s %w");
  const size_t second = text.find("second line");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("%!"), std::string::npos) << "a line is never used as a format: " << text;
  EXPECT_NE(text.find("txn-42"), std::string::npos) << text;
}

TEST(LogFromScanner, ReadErrorEndsTheStreamSilently) {
  ChunkedReader reader("kept\npartial", 4, /*failAtEnd=*/true);
  EXPECT_EQ(logFromScanner("t", reader), "kept ");
}

TEST(LogFromScanner, OverLongLinesAreCutAndTheStreamGoesOn) {
  const std::string atLimit(kMaxCapturedLineBytes, 'x');
  {
    qrp::testing::LogCapture logs(log::LevelWarn);
    ChunkedReader fits(atLimit + "\nnext\n", 5000);
    EXPECT_EQ(logFromScanner("t", fits), atLimit + " next ");
    EXPECT_EQ(logs.Text(), "");
  }

  // A failing bot's traceback after a long line is kept; the cut is said once per stream.
  const std::string tooLong = atLimit + std::string(3 * kMaxCapturedLineBytes, 'y');
  std::string in = "first\n";
  in.append(tooLong).append("\r\nTraceback\n").append(tooLong).append("\nlast");
  std::string want = "first ";
  want.append(atLimit).append(" Traceback ").append(atLimit).append(" last ");
  for (size_t chunk : {size_t{1000}, size_t{100000}}) {
    qrp::testing::LogCapture perStream(log::LevelWarn);
    ChunkedReader reader(in, chunk);
    EXPECT_EQ(logFromScanner("t", reader), want) << "chunk " << chunk;
    const std::string said = perStream.Text();
    const std::string warning = "command output lines longer than 65536 bytes are cut";
    ASSERT_NE(said.find(warning), std::string::npos) << said;
    EXPECT_EQ(said.find(warning, said.find(warning) + 1), std::string::npos) << said;
  }
}

TEST(LogFromScanner, StreamLimitKeepsWholeLinesAndSaysSo) {
  qrp::testing::LogCapture logs(log::LevelWarn);
  const std::string line(kMaxCapturedLineBytes - 1, 'x'); // with its blank: a 64 KiB step
  const size_t fit = kMaxCapturedStreamBytes / (line.size() + 1);
  std::string in;
  for (size_t i = 0; i < fit + 3; ++i) {
    in += line + "\n";
  }
  ChunkedReader reader(in, 100000);
  const std::string got = logFromScanner("t", reader);
  EXPECT_EQ(got.size(), fit * (line.size() + 1));
  EXPECT_EQ(got.substr(got.size() - 2), "x ");
  EXPECT_NE(logs.Text().find("command output beyond 16777216 bytes on one stream is not captured"),
            std::string::npos)
      << logs.Text();
}

using testing::HostShell;
using testing::HostText;

TEST(ContextCmdRun, CapturesBothStreamsIntoDetails) {
  auto details = std::make_shared<task::ExecutionDetails>("old out", "old err");
  auto cmd = HostShell(HostText(R"(printf 'a\r\nb\r\n'; printf 'e1\ne2\n' >&2)",
                                "echo a& echo b& >&2 echo e1& >&2 echo e2"));
  ASSERT_THAT(ContextCmd().Run("t", *cmd, details), IsOk());
  EXPECT_EQ(details->ScannerOutLogs(), "a b ");
  EXPECT_EQ(details->ScannerErrLogs(), "e1 e2 ");

  auto quiet = HostShell(HostText("true", "rem"));
  ASSERT_THAT(ContextCmd().Run("t", *quiet, details), IsOk());
  EXPECT_EQ(details->ScannerOutLogs(), "");
  EXPECT_EQ(details->ScannerErrLogs(), "");
}

TEST(ContextCmdRun, NonZeroExitKeepsTheCapturedOutput) {
  auto details = std::make_shared<task::ExecutionDetails>();
  auto cmd =
      HostShell(HostText("echo out; echo err >&2; exit 1", "echo out& >&2 echo err& exit 1"));
  ErrorPtr err = ContextCmd().Run("t", *cmd, details);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(),
            "code: CondaError, message: failed to execute command, error: exit status 1");
  EXPECT_EQ(details->ScannerOutLogs(), "out ");
  EXPECT_EQ(details->ScannerErrLogs(), "err ");
}

TEST(ContextCmdRun, WithoutDetailsTheOutputIsOnlyLogged) {
  qrp::testing::LogCapture logs(log::LevelDebug);
  auto cmd = HostShell("echo only-logged");
  ASSERT_THAT(ContextCmd().Run("t", *cmd, nullptr), IsOk());
  EXPECT_TRUE(logs.Contains("only-logged"));
}

// A run without details is one of micromamba's own steps: its failure reason reaches nobody
// unless the log gets it. A bot's run keeps its error output in the details only.
TEST(ContextCmdRun, AFailedRunWithoutDetailsLogsTheEndOfItsErrorOutput) {
  const std::string failing = HostText(
      "echo out; echo 'error    libmamba No prefix found at: /r/envs/x' >&2; "
      "echo 'critical libmamba Aborting.' >&2; exit 1",
      "echo out& >&2 echo error    libmamba No prefix found at: /r/envs/x& >&2 echo critical "
      "libmamba Aborting.& exit 1");
  // Quoted in the log: the line break shows as \n. (cmd's echo ends at the "&" right after x.)
  const std::string tail =
      R"("error    libmamba No prefix found at: /r/envs/x\ncritical libmamba Aborting.")";

  qrp::testing::LogCapture logs(log::LevelInfo);
  auto step = HostShell(failing);
  ASSERT_NE(ContextCmd().Run("txn-s", *step, nullptr), nullptr);
  EXPECT_TRUE(logs.HasLine({"txn-s", "MicromambaOutput", "exit status 1", tail})) << logs.Text();

  logs.Clear();
  auto bot = HostShell(failing);
  ASSERT_NE(ContextCmd().Run("txn-s", *bot, std::make_shared<task::ExecutionDetails>()), nullptr);
  EXPECT_FALSE(logs.Contains("MicromambaOutput")) << logs.Text();

  auto quiet = HostShell(HostText("exit 2", "exit 2"));
  ASSERT_NE(ContextCmd().Run("txn-q", *quiet, nullptr), nullptr);
  EXPECT_TRUE(logs.HasLine({"txn-q", "MicromambaOutput", "printed nothing on its error output"}))
      << logs.Text();
}

TEST(ContextCmdRun, StartFailureIsReported) {
  auto cmd = std::make_unique<process::Cmd>(Context(), "qrp-no-such-program-xyz",
                                            std::vector<std::string>{});
  ErrorPtr err = ContextCmd().Run("t", *cmd, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, HasErrorText(StartsWith(
                       "code: CondaError, message: failed to start command execution, ")));
}

TEST(ContextCmdRun, PipeFailuresAreReported) {
  auto cmd = HostShell(HostText("true", "rem"));
  ASSERT_THAT(cmd->StdoutPipe(), IsOk()); // a second request for the same pipe fails
  ErrorPtr err = ContextCmd().Run("t", *cmd, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err,
              HasErrorText(StartsWith("code: CondaError, message: failed to read command stdout")));

  auto cmd2 = HostShell(HostText("true", "rem"));
  ASSERT_THAT(cmd2->StderrPipe(), IsOk());
  err = ContextCmd().Run("t", *cmd2, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err,
              HasErrorText(StartsWith("code: CondaError, message: failed to read command stderr")));
}

TEST(ContextCmdRun, LargeOutputsAndOverlongLinesNeverBlockTheChild) {
  // Megabytes on both streams, and on standard output a line far over the limit followed by
  // more output: the run finishes, the error stream is complete, and the output keeps the long
  // line's first 64 KiB and every line after it.
  // (Fewer lines under cmd, which is slow at loops; its pipes hold only a few KiB, so they still
  // fill many times over.)
  const int lines = HostShellKind() == ShellKind::Windows ? 3000 : 20000;
  const std::string last = std::to_string(lines - 1);
  qrp::testing::TempDir dir;
  const std::string program = testing::WriteHostScript(
      dir.Path("flood"),
      "echo start; head -c 200000 /dev/zero | tr '\\0' x; echo;"
      " i=0; while [ $i -lt " +
          std::to_string(lines) +
          " ]; do echo \"line $i of the output\"; "
          "echo \"line $i of the errors\" >&2; i=$((i+1)); done",
      // 25 times 8000 characters without a line break (set /p prints no line end).
      "echo start\nset x=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
      "set x=%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%\nset "
      "x=%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%%x%\n"
      "for /L %%i in (1,1,25) do <nul set /p \"=%x%\"\necho.\n"
      "for /L %%i in (0,1," +
          last +
          ") do (\necho line %%i of the output\n"
          ">&2 echo line %%i of the errors\n)");
  auto details = std::make_shared<task::ExecutionDetails>();
  auto cmd = HostShell(QuoteArg(HostShellKind(), program));
  ASSERT_THAT(ContextCmd().Run("t", *cmd, details), IsOk());
  const std::string outText = details->ScannerOutLogs();
  const std::string cut =
      "start " + std::string(kMaxCapturedLineBytes, 'x') + " line 0 of the output ";
  EXPECT_TRUE(outText.starts_with(cut)) << outText.substr(0, 100) << "..., " << outText.size();
  EXPECT_TRUE(outText.ends_with(" line " + last + " of the output ")) << outText.size();
  const std::string errText = details->ScannerErrLogs();
  EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), 0);
  EXPECT_EQ(errText.rfind("line 0 of the errors ", 0), 0U);
  EXPECT_NE(errText.find("line " + last + " of the errors "), std::string::npos);
}

} // namespace
} // namespace qrp::conda
