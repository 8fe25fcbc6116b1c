// Text records: the exact columns, message rules, the level gate and one write per record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "log/caller.h"
#include "log/entity.h"
#include "log/host.h"
#include "log/registry.h"
#include "log_test_util.h"
#include "support/error_matchers.h"

namespace qrp::log {
namespace {

using ::qrp::testing::IsOk;
using test::CallWriter;
using ::testing::ElementsAre;

struct TextLogger {
  LogPtr log;
  std::shared_ptr<CallWriter> out;
};

TextLogger makeTextLogger(LogLevel level) {
  Config c;
  c.Name = test::UniqueName("text");
  c.ServiceName = "RPA-PLUGIN";
  c.LogLevel = level;
  c.Destination = DestinationDiscard;
  CreateResult created = Create(c);
  EXPECT_THAT(created.err, IsOk());
  auto out = std::make_shared<CallWriter>();
  created.log->SetWriter(out);
  return {created.log, out};
}

// A value that counts how often it is formatted.
struct Counted {
  int* formats;
};
std::string FormatValue(const Counted& c, bool) {
  ++*c.formats;
  return "counted";
}

// The message of a record written from this file: what follows the level column.
std::string messageOf(const std::string& record) {
  const size_t source = record.find("log/text_record_test.cpp:");
  return record.substr(record.find(": ", source) + 2 + 7);
}

std::string levelColumnOf(const std::string& record) {
  const size_t source = record.find("log/text_record_test.cpp:");
  return record.substr(record.find(": ", source) + 2, 7);
}

std::string prefix() {
  return "2024/03/05 14:07:09.045213 " + Hostname("-") + " RPA-PLUGIN ";
}

TEST(TextRecord, ColumnsMatchTheLayoutByteForByte) {
  test::FixedClock clock;
  TextLogger t = makeTextLogger(LevelTrace);
  // clang-format off
  const int line = __LINE__; t.log->Info("quorvane-rpa-plugin", "Starting %s", "RPA-PLUGIN");
  t.log->Warn("txn-1", "disk %d%% full", 91);
  t.log->Debug("txn-1", "%q", "a\tb");
  t.log->Error("txn-2", "FilesError", "failed: %s", "no such file");
  // clang-format on
  const std::string src = "log/text_record_test.cpp:";
  EXPECT_THAT(
      t.out->Calls(),
      ElementsAre(prefix() + "quorvane-rpa-plugin " + src + std::to_string(line) +
                      ": INFO   Starting RPA-PLUGIN\n",
                  prefix() + "txn-1 " + src + std::to_string(line + 1) + ": WARN   disk 91% full\n",
                  prefix() + "txn-1 " + src + std::to_string(line + 2) + ": DEBUG  \"a\\tb\"\n",
                  prefix() + "txn-2 " + src + std::to_string(line + 3) +
                      ": ERROR  FilesError failed: no such file\n"));
}

TEST(TextRecord, MessageRules) {
  struct Case {
    const char* what;
    std::function<void(Log&)> call;
    std::string tail; // after the level column
  };
  const std::vector<Case> cases = {
      {"a final line feed is not doubled", [](Log& l) { l.Info("t", "done\n"); }, "done\n"},
      {"an empty message still ends the line", [](Log& l) { l.Info("t", ""); }, "\n"},
      {"inner line feeds are kept", [](Log& l) { l.Info("t", "%s", "a\nb"); }, "a\nb\n"},
      {"code, blank, formatted text", [](Log& l) { l.Error("t", "E1", "failed: %d", 7); },
       "E1 failed: 7\n"},
      {"a directive in the code takes an argument",
       [](Log& l) { l.Error("t", "E%d", "failed", 7); }, "E7 failed\n"},
      {"a lone percent sign is marked, not copied", [](Log& l) { l.Debug("t", "100%"); },
       "100%!(NOVERB)\n"},
      {"a missing argument is marked", [](Log& l) { l.Info("t", "%s and %d", "x"); },
       "x and %!d(MISSING)\n"},
      {"a surplus argument is marked", [](Log& l) { l.Info("t", "plain", 3); },
       "plain%!(EXTRA int=3)\n"},
  };
  for (const Case& c : cases) {
    TextLogger t = makeTextLogger(LevelTrace);
    c.call(*t.log);
    const std::vector<std::string> calls = t.out->Calls();
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(messageOf(calls[0]), c.tail) << c.what;
  }
}

TEST(TextRecord, LevelColumnsAreSixCharactersAndABlank) {
  TextLogger t = makeTextLogger(LevelTrace);
  t.log->Trace("t", "m");
  t.log->Debug("t", "m");
  t.log->Info("t", "m");
  t.log->Warn("t", "m");
  t.log->Error("t", "C", "m");
  t.log->Fatal("t", "C", "m");
  std::vector<std::string> columns;
  for (const std::string& r : t.out->Calls()) {
    columns.push_back(levelColumnOf(r));
  }
  EXPECT_THAT(columns,
              ElementsAre("TRACE  ", "DEBUG  ", "INFO   ", "WARN   ", "ERROR  ", "FATAL  "));
}

TEST(TextRecord, ContextFamilyLeavesTheTransactionColumnEmpty) {
  test::FixedClock clock;
  TextLogger t = makeTextLogger(LevelInfo);
  t.log->InfoC(NewContext({.TransactionID = "ctx-txn"}), "hello");
  t.log->ErrorC(RequestContext{}, "E2", "bad %s", "thing");
  const std::vector<std::string> calls = t.out->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with(prefix() + " log/text_record_test.cpp:")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with(": INFO   hello\n")) << calls[0];
  EXPECT_TRUE(calls[1].ends_with(": ERROR  E2 bad thing\n")) << calls[1];
}

TEST(TextRecord, ExtraDepthVariantsReportTheCallingLine) {
  TextLogger t = makeTextLogger(LevelTrace);
  // clang-format off
  const int line = __LINE__; t.log->InfoWithLevel("t", 2, "x"); t.log->ErrorWithLevel("t", -1, "C", "y");
  // clang-format on
  const std::string at = "log/text_record_test.cpp:" + std::to_string(line) + ": ";
  EXPECT_THAT(t.out->Calls(), ElementsAre(::testing::HasSubstr(at + "INFO   x\n"),
                                          ::testing::HasSubstr(at + "ERROR  C y\n")));
}

TEST(TextRecord, LevelGate) {
  // For each configured level: which of Trace, Debug, Info, Warn, Error, Fatal write.
  struct Case {
    LogLevel configured;
    std::string writes;
  };
  const std::vector<Case> cases = {
      {LevelTrace, "TDIWEF"}, {LevelDebug, "DIWEF"}, {LevelInfo, "IWEF"}, {LevelWarn, "WEF"},
      {LevelError, "EF"},     {LevelFatal, "F"},     {LevelOff, ""},      {LogLevel{}, "IWEF"},
  };
  for (const Case& c : cases) {
    TextLogger t = makeTextLogger(c.configured);
    const RequestContext ctx;
    t.log->Trace("t", "T");
    t.log->DebugC(ctx, "D");
    t.log->InfoWithLevel("t", 1, "I");
    t.log->Warn("t", "W");
    t.log->ErrorC(ctx, "c", "E");
    t.log->FatalWithLevel("t", 0, "c", "F");
    std::string wrote;
    for (const std::string& r : t.out->Calls()) {
      wrote += r[r.size() - 2];
    }
    EXPECT_EQ(wrote, c.writes) << c.configured.Name();
    EXPECT_EQ(t.log->GetLogLevel(), c.configured.IsSet() ? c.configured : LevelInfo);
  }
}

TEST(TextRecord, FatalWritesAndReturns) {
  TextLogger t = makeTextLogger(LevelFatal);
  t.log->Fatal("t", "Boom", "still running");
  t.log->Info("t", "suppressed");
  EXPECT_THAT(t.out->Calls(), ElementsAre(::testing::EndsWith("FATAL  Boom still running\n")));
}

TEST(TextRecord, SuppressedCallsFormatNothing) {
  int formats = 0;
  TextLogger t = makeTextLogger(LevelWarn);
  t.log->Info("t", "%v", Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(t.out->Calls().empty());
  t.log->Warn("t", "%v", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_THAT(t.out->Calls(), ElementsAre(::testing::EndsWith("WARN   counted\n")));
}

TEST(TextRecord, EachRecordIsOneWholeWriteAcrossThreads) {
  TextLogger t = makeTextLogger(LevelInfo);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        t.log->Info("t", "%d %s\nsecond line %d", i, payload, n);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  const std::vector<std::string> calls = t.out->Calls();
  ASSERT_EQ(calls.size(), 800u);
  for (const std::string& c : calls) {
    ASSERT_EQ(std::count(c.begin(), c.end(), '\n'), 2) << c;
    ASSERT_TRUE(c.ends_with("\n"));
  }
}

TEST(TextRecord, LogEventIgnoresTheLevelAndWritesItsJSONForm) {
  test::FixedClock clock;
  TextLogger t = makeTextLogger(LevelOff);
  Event e;
  e.Date = test::fixedTime();
  e.LogLevel = "audit";
  e.Message = "a<b";
  e.Duration = 5;
  e.Data["k"] = 1;
  // clang-format off
  const int line = __LINE__; t.log->LogEvent(NewContext({.VendorID = "v", .TransactionID = "ctx"}), e);
  // clang-format on
  EXPECT_THAT(t.out->Calls(),
              ElementsAre(prefix() + " log/text_record_test.cpp:" + std::to_string(line) +
                          ": audit {\"Event\":{\"Date\":\"2024-03-05T14:07:09.045213Z\","
                          "\"Type\":\"audit\",\"Message\":\"a\\u003cb\",\"Duration\":5,"
                          "\"Data\":{\"k\":1}},\"Resource\":{\"CorrelationID\":\"ctx\"}}\n"));
}

TEST(SourceColumn, KeepsTheLastTwoPathElements) {
  struct Case {
    const char* file;
    const char* shortPath;
  };
  const Case cases[] = {
      {"/work/main/src/web/server.cpp", "web/server.cpp"},
      {"web/server.cpp", "web/server.cpp"},
      {"server.cpp", "server.cpp"},
      {"/server.cpp", "/server.cpp"},
      {"/web/server.cpp", "/web/server.cpp"},
      {"C:\\build\\src\\web\\server.cpp", "web/server.cpp"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendShortPath(out, c.file);
    EXPECT_EQ(out, c.shortPath) << c.file;
  }
  std::string unknown;
  AppendSource(unknown, std::source_location{});
  EXPECT_EQ(unknown, "????:0:");
}

} // namespace
} // namespace qrp::log

namespace qrp::log {
namespace {

TEST(LogContentText, PlusVFormNamesEveryField) {
  LogContent c;
  c.Event.Date = test::fixedTime();
  c.Event.LogLevel = "INFO";
  c.Event.Message = "m";
  c.Event.Data["k"] = "v";
  c.Resource.CorrelationID = "txn";
  EXPECT_EQ(Sprintf("%+v", c),
            "{Event:{Date:2024-03-05 14:07:09.045213 +0000 UTC Source: LogLevel:INFO Message:m "
            "ID: Description: Duration:0 Error:<nil> Data:map[k:\"v\"] Audit:<nil>} "
            "Resource:{ClientID: PartnerID: CorrelationID:txn RequestID: ClientAddress: "
            "UserID: CompanyID: SiteID: AgentID: EndpointID:}}");
}

} // namespace
} // namespace qrp::log
