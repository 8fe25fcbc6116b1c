// The end of a failed command's error output as the log gets it: bounded, whole lines, no
// credentials of a channel address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "conda/command/error_tail.h"
#include "conda/micromamba_output.h"
#include "support/error_matchers.h"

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

// What the real micromamba prints: the reason reaches the tail, and micromamba 2.x's Backtrace
// block gives up its markers and trace lines, not its errors, however the stream was cut.
TEST(ErrorTail, RealMicromambaOutputKeepsItsReason) {
  namespace out = micromamba_output;
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string> has;
    std::string exact; // the whole tail, when given
  };
  const std::string noSuchEnv =
      "error    libmamba No prefix found at: /tmp/itcap/root/envs/no-such-env\n"
      "error    libmamba Environment must first be created with \"micromamba create -n "
      "{env_name} ...\"\n"
      "critical libmamba Aborting.";
  const std::vector<Case> cases = {
      {"1.5.12 missing package",
       out::k1_5_12MissingPackage,
       {"does not exist (perhaps a typo or a missing channel)"},
       ""},
      {"2.8.1 missing package",
       out::k2_8_1MissingPackage,
       {"does not exist (perhaps a typo or a missing channel)"},
       ""},
      {"1.5.12 conflict",
       out::k1_5_12Conflict,
       {"The following packages are incompatible", "rpa-core >=1.1 , which conflicts"},
       ""},
      {"2.8.1 conflict",
       out::k2_8_1Conflict,
       {"The following packages are incompatible", "rpa-core >=1.1 *, which conflicts"},
       ""},
      {"1.5.12 unreachable channel",
       out::k1_5_12UnreachableChannel,
       {"Couldn't resolve host name", "Could not resolve host: no-such-host.invalid"},
       ""},
      {"2.8.1 unreachable channel",
       out::k2_8_1UnreachableChannel,
       {"Couldn't resolve host name", "Could not resolve host: no-such-host.invalid"},
       ""},
      {"1.5.12 Backtrace block", out::k1_5_12RemoveMissingEnv, {}, noSuchEnv},
      {"2.8.1 Backtrace block of trace lines", out::k2_8_1RemoveMissingEnv, {}, noSuchEnv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{1}, size_t{7}, c.text.size()}) {
      ErrorTail tail;
      for (size_t at = 0; at < c.text.size(); at += piece) {
        tail.Append(c.text.substr(at, piece));
      }
      const std::string got = tail.Text();
      for (const std::string& want : c.has) {
        EXPECT_THAT(got, ::testing::HasSubstr(want));
      }
      if (!c.exact.empty()) {
        EXPECT_EQ(got, c.exact);
      }
      EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("Backtrace")));
      EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("Compute configurable")));
      EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("secret")));
    }
  }
}

// Inside a Backtrace block an entry's continuation lines go with it; outside one nothing is
// taken for noise, and a block cut short by the end of the output hides only its own lines.
TEST(ErrorTail, BacktraceBlocksKeepTheirErrorEntriesOnly) {
  const std::string start =
      "info     libmamba ****************** Backtrace Start ******************\n";
  const std::string end =
      "info     libmamba ****************** Backtrace End ********************\n";
  struct Case {
    const char* name;
    std::string text, want;
  };
  const Case cases[] = {
      {"continuations follow their entry",
       start +
           "trace    libmamba Compute configurable 'x'\n    trace detail\n"
           "critical libmamba Multiple errors occurred:\n    Download error\n" +
           end,
       "critical libmamba Multiple errors occurred:\n    Download error"},
      {"outside a block debug lines stay", "debug    libmamba Loading configuration\nerror x\n",
       "debug    libmamba Loading configuration\nerror x"},
      {"after the block everything counts again",
       start + "debug    libmamba a\n" + end + "info     libmamba after\n",
       "info     libmamba after"},
      {"a block without its end", "warning  libmamba before\n" + start + "trace    libmamba t\n",
       "warning  libmamba before"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TailOf(c.text), c.want) << c.name;
  }
}

// The tail in the answer's error: one line however many micromamba printed, nothing the log
// would take for a record of its own, credentials masked, the cause chain unchanged.
TEST(ErrorTail, WithErrorTailPutsMicromambasReasonIntoTheErrorText) {
  const ErrorPtr exited = NewError("exit status 1");
  EXPECT_EQ(WithErrorTail(exited, ""), exited);
  EXPECT_EQ(WithErrorTail(exited, " \n\t"), exited);

  const ErrorPtr err = WithErrorTail(exited, TailOf(micromamba_output::k2_8_1MissingPackage));
  EXPECT_THAT(err, ::qrp::testing::ErrorIs(exited));
  EXPECT_EQ(err->Text(),
            "exit status 1; micromamba's error output ends with: error libmamba Could not solve "
            "for environment specs | The following package could not be installed | └─ "
            "no-such-package =1.0 * does not exist (perhaps a typo or a missing channel). | "
            "critical libmamba Could not solve for environment specs");

  const ErrorPtr hostile = WithErrorTail(
      exited, TailOf("critical x https://bob:s3cret@h/t/tk-1/c\r\n2026 FAKE ERROR\x1b[31m\n"));
  EXPECT_EQ(hostile->Text(), "exit status 1; micromamba's error output ends with: critical x "
                             "https://bob:***@h/t/***/c | 2026 FAKE ERROR [31m");
}

} // namespace
} // namespace qrp::conda
