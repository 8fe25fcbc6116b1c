// JSON records through the structured backend, written to a log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/entity.h"
#include "log/host.h"
#include "log/options.h"
#include "log/registry.h"
#include "log_test_util.h"
#include "support/error_matchers.h"

namespace qrp::log {
namespace {

using ::qrp::testing::IsOk;
using ojson = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Pairs a logger with the file it writes. Records reads the whole file again on each call and
// expects one JSON document per line; a line that does not parse throws. ordered_json keeps the
// keys as written, so tests can check their order.
struct JSONLogger {
  LogPtr log;
  std::filesystem::path file;

  std::vector<ojson> Records() const {
    std::vector<ojson> out;
    for (const std::string& line : test::SplitLines(test::ReadFile(file))) {
      out.push_back(ojson::parse(line));
    }
    return out;
  }
};

// The unique name matters because Create reports an error for a name that is already registered.
// The file lies inside dir, whose destructor deletes the folder, so dir must outlive every read
// through the returned value.
JSONLogger makeJSONLogger(const test::TempDir& dir, LogLevel level) {
  Config c;
  c.Name = test::UniqueName("json");
  c.FileName = (dir.Path() / (c.Name + ".log")).string();
  c.ServiceName = "RPA-PLUGIN";
  c.LogLevel = level;
  c.Destination = DestinationFile;
  c.LogFormat = "JSON";
  CreateResult created = Create(c);
  EXPECT_THAT(created.err, IsOk());
  return {created.log, c.FileName};
}

// Returns the keys in document order, which lets a test pin both the set of keys and their
// sequence.
std::vector<std::string> keysOf(const ojson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

TEST(JSONRecord, InfoRecordOfThePluginShape) {
  // The fixed clock makes Date predictable, which the comparison of the whole text below depends
  // on.
  test::FixedClock clock;
  test::TempDir dir;
  JSONLogger j = makeJSONLogger(dir, LevelInfo);
  // clang-format off
  const int line = __LINE__; j.log->Info("quorvane-rpa-plugin", "Starting %s", "RPA-PLUGIN");
  // clang-format on
  const ojson host = {{"HostName", Hostname("-")}};
  // __LINE__ is taken on the same source line as the Info call, so Caller must carry that number;
  // splitting the line would break the match. Comparing raw text also pins key order, spacing and
  // the closing newline. The file is read before Sync, so the record has to be there once Info
  // returns.
  EXPECT_EQ(test::ReadFile(j.file),
            "{\"Caller\":\"log/json_record_test.cpp:" + std::to_string(line) +
                "\",\"Event\":{\"Date\":\"2024-03-05T14:07:09.045213Z\",\"Type\":\"INFO\","
                "\"Message\":\"Starting RPA-PLUGIN\"},\"Host\":" +
                host.dump() +
                ",\"Service\":{\"Name\":\"RPA-PLUGIN\"},"
                "\"Resource\":{\"CorrelationId\":\"quorvane-rpa-plugin\"}}\n");
  EXPECT_THAT(j.log->Sync(), IsOk());
}

// Five calls leave four records, because Trace lies below the logger's DEBUG level. For Error and
// Fatal the code goes in front of the formatted message, so "E1" with "failed: %d" and 7 becomes
// "E1 failed: 7". Fatal returns to its caller.
TEST(JSONRecord, LevelsGatesAndErrorCodes) {
  test::TempDir dir;
  JSONLogger j = makeJSONLogger(dir, LevelDebug);
  j.log->Trace("t", "suppressed by the logger");
  j.log->Debug("t", "d");
  j.log->Warn("t", "w");
  j.log->Error("t", "E1", "failed: %d", 7);
  j.log->Fatal("t", "F1", "%s", "the process goes on");
  std::vector<std::string> seen;
  for (const ojson& r : j.Records()) {
    seen.push_back(r["Event"]["Type"].get<std::string>() + " " +
                   r["Event"]["Message"].get<std::string>());
  }
  EXPECT_THAT(
      seen, ElementsAre("DEBUG d", "WARN w", "ERROR E1 failed: 7", "FATAL F1 the process goes on"));
}

TEST(JSONRecord, IdentifiersComeFromTheContext) {
  test::TempDir dir;
  JSONLogger j = makeJSONLogger(dir, LevelInfo);
  // All twelve identifiers are set, but only ten reach the record: VendorID and ProductID are left
  // out. TransactionID is written as CorrelationId.
  const RequestContext full = NewContext({.PartnerID = "p",
                                          .VendorID = "vendor",
                                          .ProductID = "product",
                                          .UserID = "u",
                                          .CompanyID = "c",
                                          .SiteID = "s",
                                          .EndpointID = "e",
                                          .AgentID = "a",
                                          .ClientID = "cl",
                                          .TransactionID = "ctx-txn",
                                          .RequestID = "r",
                                          .ClientAddress = "10.0.0.1"});
  j.log->InfoC(full, "with everything");
  j.log->WarnC(NewContext({.UserID = "only-user"}), "no transaction");
  j.log->InfoC(RequestContext{}, "no identifiers");
  // The plain family uses the logger's own context reference, the transaction filling a
  // missing TransactionID.
  LogPtr bound = j.log->With(WithContext(NewContext({.RequestID = "req-9"})));
  bound->Info("txn-7", "bound");

  const std::vector<ojson> records = j.Records();
  // An assertion rather than an expectation, because the lines below index into the vector.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_THAT(keysOf(records[0]["Resource"]),
              ElementsAre("ClientId", "PartnerId", "CorrelationId", "UserId", "CompanyId", "SiteId",
                          "AgentId", "EndpointId", "RequestId", "ClientAddress"));
  EXPECT_EQ(records[0]["Resource"]["CorrelationId"], "ctx-txn");
  const std::string first = records[0].dump();
  // Searching the dumped text proves that the two values appear nowhere in the record, not just
  // that Resource lacks their keys.
  EXPECT_EQ(first.find("vendor"), std::string::npos);
  EXPECT_EQ(first.find("product"), std::string::npos);
  // Identifiers that are not set are omitted, not written as empty strings. With none set,
  // Resource is still present as an empty object.
  EXPECT_EQ(records[1]["Resource"], (ojson{{"UserId", "only-user"}}));
  EXPECT_EQ(records[2]["Resource"], ojson::object());
  EXPECT_EQ(records[3]["Resource"], (ojson{{"CorrelationId", "txn-7"}, {"RequestId", "req-9"}}));
}

TEST(JSONRecord, DataSlotIsWrittenInsideTheEvent) {
  test::TempDir dir;
  JSONLogger j = makeJSONLogger(dir, LevelInfo);
  // With returns a separate logger that carries the data, so the next record from j.log has no
  // "job" key. The slot's name becomes a key of Event, after Message.
  LogPtr withData = j.log->With(WithData("job", ojson{{"id", 7}}));
  withData->Info("t", "one");
  j.log->Info("t", "two");
  const std::vector<ojson> records = j.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(keysOf(records[0]["Event"]), ElementsAre("Date", "Type", "Message", "job"));
  EXPECT_EQ(records[0]["Event"]["job"], (ojson{{"id", 7}}));
  EXPECT_FALSE(records[1]["Event"].contains("job"));
}

TEST(JSONRecord, LogEventIsStampedAndOnlyTheBackendThresholdApplies) {
  test::FixedClock clock;
  Event e;
  // The zero date and the padded level show what LogEvent changes: Date is taken from the clock
  // and "  AUDIT " is written as "AUDIT".
  e.Date = TimePoint{};
  e.LogLevel = "  AUDIT ";
  e.Message = "a<b";
  e.Error = std::make_shared<qrp::log::Error>(qrp::log::Error{.ID = "E7", .Message = "bad"});
  e.Audit = ojson{{"who", "admin"}};

  test::TempDir dir;
  // A logger at OFF still writes the event, so LogEvent does not apply the level check that
  // suppresses plain calls.
  JSONLogger off = makeJSONLogger(dir, LevelOff);
  off.log->LogEvent(NewContext({.TransactionID = "ctx"}), e);
  const std::vector<ojson> records = off.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["Event"], (ojson{{"Date", "2024-03-05T14:07:09.045213Z"},
                                        {"Type", "AUDIT"},
                                        {"Message", "a<b"},
                                        {"Error", {{"ID", "E7"}, {"Message", "bad"}}},
                                        {"Audit", {{"who", "admin"}}}}));
  EXPECT_EQ(records[0]["Resource"], (ojson{{"CorrelationId", "ctx"}}));

  JSONLogger warn = makeJSONLogger(dir, LevelWarn);
  warn.log->LogEvent(RequestContext{}, e);
  // The same event is dropped by a logger created at WARN. Records is empty whether the file is
  // empty or was not created, as ReadFile returns an empty string in both cases.
  EXPECT_TRUE(warn.Records().empty());
}

} // namespace
} // namespace qrp::log
