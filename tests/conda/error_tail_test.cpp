// The end of a failed command's error output as the log gets it: bounded, whole lines, no
// credentials of a channel address.
#include <gtest/gtest.h>

#include <string>

#include "conda/command/error_tail.h"

namespace qrp::conda {
namespace {

std::string numberedLines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  return text;
}

TEST(ErrorTail, KeepsTheLastLinesWithinTheBounds) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string longLine(3 * kMaxTailBytes, 'x');
  const Case cases[] = {
      {"nothing", "", ""},
      {"blank lines at both ends go, CR LF reads as LF",
       "\n\r\n  \ncritical libmamba Aborting.\r\n\r\n", "critical libmamba Aborting."},
      {"the last 20 lines", numberedLines(1, 30), numberedLines(11, 29) + "line 30"},
      {"a line cut by the byte limit is dropped", longLine + "\nlast line\n", "last line"},
      {"one endless line keeps its end only", longLine + "end",
       std::string(kMaxTailBytes - 3, 'x') + "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TailOf(c.text), c.want);
    EXPECT_LE(TailOf(c.text).size(), kMaxTailBytes);
  }
}

// The stream arrives in pieces of any size; the tail is the same however it was cut.
TEST(ErrorTail, PiecesGiveTheSameTailAsTheWholeText) {
  const std::string text = numberedLines(1, 2000) + "critical libmamba the reason\n";
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(piece);
    ErrorTail tail;
    for (size_t at = 0; at < text.size(); at += piece) {
      tail.Append(std::string_view(text).substr(at, piece));
    }
    EXPECT_EQ(tail.Text(), TailOf(text));
    EXPECT_TRUE(tail.Text().ends_with("line 2000\ncritical libmamba the reason"));
  }
}

TEST(ErrorTail, MasksChannelCredentials) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"https://bob:s3cret@repo.example/conda", "https://bob:***@repo.example/conda"},
      {"GET https://conda.anaconda.org/t/tk-1234-abcd/conda-forge/noarch/repodata.json failed",
       "GET https://conda.anaconda.org/t/***/conda-forge/noarch/repodata.json failed"},
      {"https://user@host/x and /opt/t/file", "https://user@host/x and /opt/t/file"},
      {"'https://a:b@h/t/tok/c'", "'https://a:***@h/t/***/c'"},
      {"file:///srv/channel/t/", "file:///srv/channel/t/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskCredentials(c.text), c.want) << c.text;
    EXPECT_EQ(TailOf(c.text), c.want) << c.text;
  }
}

} // namespace
} // namespace qrp::conda
