// Levels and destinations with their JSON forms, and the defaults of the configuration record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/config.h"
#include "log/host.h"
#include "log/level.h"
#include "log_test_util.h"
#include "support/error_matchers.h"

namespace qrp::log {
namespace {

using ::qrp::testing::IsOk;

TEST(LogLevel, FromJSON) {
  // Letter case is ignored, and so is whitespace around the quoted token, but not inside the
  // quotes: " debug" is unknown. Unknown words, numbers, null and unquoted text all fall back to
  // INFO instead of failing.
  const std::pair<const char*, LogLevel> cases[] = {
      {R"("debug")", LevelDebug}, {R"("Debug")", LevelDebug},  {" \"DEBUG\"\n", LevelDebug},
      {R"("trace")", LevelTrace}, {R"("info")", LevelInfo},    {R"("warn")", LevelWarn},
      {R"("error")", LevelError}, {R"("fatal")", LevelFatal},  {R"("OFF")", LevelOff},
      {R"(" debug")", LevelInfo}, {R"("warning")", LevelInfo}, {"5", LevelInfo},
      {"null", LevelInfo},        {"debug", LevelInfo},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(LogLevelFromJSON(token), expected) << token;
  }
  // Value is the quoted JSON token, so it can be parsed straight back. Names are padded to six
  // characters, as in "INFO  ", which keeps text records aligned.
  for (const LogLevel& level :
       {LevelTrace, LevelDebug, LevelInfo, LevelWarn, LevelError, LevelFatal, LevelOff}) {
    EXPECT_EQ(LogLevelFromJSON(level.Value()), level) << "round trip of " << level.Value();
    EXPECT_EQ(level.Name().size(), 6u);
  }
  // A name that reads INFO does not make two levels equal; this one carries the token "INF" and
  // differs from LevelInfo.
  EXPECT_NE((LogLevel{40, "INFO  ", "\"INF\""}), LevelInfo);
  EXPECT_FALSE(LogLevel{}.IsSet());
}

TEST(Destination, FromJSONAndEquality) {
  // "memory" is not accepted from JSON and falls back to FILE like any unknown token, although
  // DestinationMemory exists.
  const std::pair<const char*, Destination> cases[] = {
      {R"("file")", DestinationFile},
      {R"("Stdout")", DestinationStdout},
      {R"( "STDERR" )", DestinationStderr},
      {R"("discard")", DestinationDiscard},
      {R"("memory")", DestinationFile},
      {"2", DestinationFile},
      {"null", DestinationFile},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(DestinationFromJSON(token), expected) << token;
  }
  // Memory and stdout share an order value yet are unequal, so Order alone must not be used to
  // tell destinations apart.
  EXPECT_EQ(DestinationMemory.Order(), DestinationStdout.Order());
  EXPECT_NE(DestinationMemory, DestinationStdout);
  EXPECT_FALSE(Destination{}.IsValid());
  EXPECT_FALSE((Destination{5, "\"X\""}.IsValid()));
}

TEST(Config, AccessorsStoreTheirDefaults) {
  // Each accessor that finds its field unset returns the default and also writes it back. The
  // calls therefore come first and the checks of the fields afterwards.
  Config c;
  EXPECT_EQ(c.maxSize(), 20);
  EXPECT_EQ(c.maxAge(), 30);
  EXPECT_EQ(c.maxBackups(), 5);
  EXPECT_EQ(c.filler(), "-");
  EXPECT_EQ(c.destination(), DestinationFile);
  EXPECT_EQ(c.name(), ProcessName());
  EXPECT_EQ(c.serviceName(), ProcessName());
  c.setLogFormat();
  EXPECT_EQ(c.logLevel(), LevelInfo);
  EXPECT_EQ(c.MaxSize, 20);
  EXPECT_EQ(c.MaxAge, 30);
  EXPECT_EQ(c.MaxBackups, 5);
  EXPECT_EQ(c.Filler, "-");
  EXPECT_EQ(c.Destination, DestinationFile);
  EXPECT_EQ(c.LogFormat, "Text");
  EXPECT_FALSE(c.LogLevel.IsSet()) << "the unset level is read as INFO but not stored";

  Config set;
  set.MaxSize = 10;
  set.MaxAge = 1;
  set.MaxBackups = 1;
  set.Filler = "?";
  set.LogFormat = "JSON";
  set.setLogFormat();
  EXPECT_EQ(set.maxSize(), 10);
  EXPECT_EQ(set.maxAge(), 1);
  EXPECT_EQ(set.maxBackups(), 1);
  EXPECT_EQ(set.filler(), "?");
  EXPECT_EQ(set.LogFormat, "JSON");
  // A negative size counts as unset and gives the default of 20.
  set.MaxSize = -3;
  EXPECT_EQ(set.maxSize(), 20);
}

TEST(Config, FromJSON) {
  // Keys match without regard to case, so "maxsize" fills MaxSize. Some keys differ from their
  // fields: "commitid" fills CommitSHA, "environment" fills CurrentEnvironment and "format" fills
  // LogFormat.
  Result<Config> c = ConfigFromJSON(R"({"name":"audit","FileName":"a.log","maxsize":3,
      "maxage":4,"maxbackups":2,"servicename":"svc","commitid":"abc","environment":"prod",
      "logLevel":"debug","destination":"stderr","format":"JSON","RelativeCallDepth":1})");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->Name, "audit");
  EXPECT_EQ(c->FileName, "a.log");
  EXPECT_EQ(c->MaxSize, 3);
  EXPECT_EQ(c->MaxAge, 4);
  EXPECT_EQ(c->MaxBackups, 2);
  EXPECT_EQ(c->ServiceName, "svc");
  EXPECT_EQ(c->CommitSHA, "abc");
  EXPECT_EQ(c->CurrentEnvironment, "prod");
  EXPECT_EQ(c->LogLevel, LevelDebug);
  EXPECT_EQ(c->Destination, DestinationStderr);
  EXPECT_EQ(c->LogFormat, "JSON");
  EXPECT_EQ(c->RelativeCallDepth, 1);

  // Absent keys leave level and destination unset; parsing applies no defaults here.
  Result<Config> empty = ConfigFromJSON("{}");
  ASSERT_THAT(empty, IsOk());
  EXPECT_FALSE(empty->LogLevel.IsSet());
  EXPECT_FALSE(empty->Destination.IsValid());

  // A value of the wrong type fails the whole parse, and the error text names the key. Malformed
  // JSON is an error too, not an empty configuration.
  Result<Config> wrong = ConfigFromJSON(R"({"maxsize":"big"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error()->Text(), ::testing::HasSubstr("maxsize"));
  EXPECT_FALSE(ConfigFromJSON("{").has_value());
}

} // namespace
} // namespace qrp::log
