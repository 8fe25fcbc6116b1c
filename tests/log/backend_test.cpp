// Backend settings derived from a configuration, sampling, and the backend's own behaviour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/backend.h"
#include "log_test_util.h"
#include "support/error_matchers.h"

namespace qrp::log {
namespace {

using ::qrp::testing::IsOk;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;

TEST(BackendConfig, ThresholdFromTheLevel) {
  const std::pair<LogLevel, BackendLevel> cases[] = {
      {LevelTrace, BackendLevel::Debug},
      {LevelDebug, BackendLevel::Debug},
      {LevelInfo, BackendLevel::Info},
      {LevelWarn, BackendLevel::Warn},
      {LevelError, BackendLevel::Error},
      {LevelFatal, BackendLevel::DPanic},
      {LevelOff, BackendLevel::Info},
      {LogLevel{}, BackendLevel::Info},
      // Only the seven defined levels map; a look-alike does not.
      {LogLevel{20, "ERROR ", "\"ERR\""}, BackendLevel::Info},
  };
  for (const auto& [level, expected] : cases) {
    Config c;
    c.LogLevel = level;
    const BackendConfig s = GetBackendConfig(c);
    EXPECT_EQ(s.Level, expected) << level.Name();
    EXPECT_FALSE(s.Development);
    EXPECT_THAT(s.Sampling, Optional(AllOf(Field(&SamplingConfig::Initial, 100u),
                                           Field(&SamplingConfig::Thereafter, 100u))));
    EXPECT_THAT(s.ErrorOutputPaths, ElementsAre("stderr"));
  }
}

TEST(BackendConfig, OutputPathsByDestination) {
  struct Case {
    Destination given;
    std::vector<std::string> paths;
    Destination stored;
  };
  const Case cases[] = {
      {DestinationStdout, {"stdout"}, DestinationStdout},
      {DestinationStderr, {"stderr"}, DestinationStderr},
      {DestinationMemory, {"memory://"}, DestinationMemory},
      {DestinationDiscard, {}, DestinationDiscard},
      {DestinationFile, {}, DestinationFile},
      {Destination{}, {}, DestinationFile},
      {Destination{9, "\"NINE\""}, {}, DestinationFile},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Destination = c.given;
    EXPECT_EQ(GetBackendConfig(cfg).OutputPaths, c.paths) << c.given.Value();
    EXPECT_EQ(cfg.Destination, c.stored) << c.given.Value();
  }
}

TEST(BackendConfig, EncoderKeysByFormat) {
  Config json;
  json.LogFormat = "JSON";
  const EncoderConfig j = GetBackendConfig(json).Encoder;
  EXPECT_EQ(j.CallerKey, "Caller");
  EXPECT_THAT((std::vector{j.MessageKey, j.LevelKey, j.TimeKey, j.NameKey, j.StacktraceKey}),
              ElementsAre(IsEmpty(), IsEmpty(), IsEmpty(), IsEmpty(), IsEmpty()));
  EXPECT_EQ(j.Time, EncoderConfig::TimeForm::RFC3339Nano);

  for (const char* format : {"Text", "", "json"}) {
    Config text;
    text.LogFormat = format;
    const EncoderConfig t = GetBackendConfig(text).Encoder;
    EXPECT_THAT((std::vector{t.MessageKey, t.LevelKey, t.TimeKey, t.NameKey, t.CallerKey,
                             t.StacktraceKey, t.LineEnding}),
                ElementsAre("msg", "level", "ts", "logger", "caller", "stacktrace", "\n"))
        << format;
  }
}

TEST(Sampler, FirstHundredThenEveryHundredthPerLevelAndMessageAndSecond) {
  Sampler sampler(std::chrono::seconds(1), 100, 100);
  const TimePoint t0 = test::fixedTime();
  std::vector<int> passed;
  for (int n = 1; n <= 350; ++n) {
    if (sampler.Check(0, "same", t0 + std::chrono::milliseconds(n))) {
      passed.push_back(n);
    }
  }
  ASSERT_EQ(passed.size(), 102u);
  EXPECT_EQ(passed[99], 100);
  EXPECT_THAT(std::vector(passed.begin() + 100, passed.end()), ElementsAre(200, 300));

  // Other messages and other levels count apart; a new second starts afresh.
  EXPECT_TRUE(sampler.Check(0, "other", t0 + std::chrono::milliseconds(400)));
  EXPECT_TRUE(sampler.Check(1, "same", t0 + std::chrono::milliseconds(400)));
  EXPECT_FALSE(sampler.Check(0, "same", t0 + std::chrono::milliseconds(400)));
  EXPECT_TRUE(sampler.Check(0, "same", t0 + std::chrono::milliseconds(1001)));
}

TEST(Backend, ThresholdCallerAndKeys) {
  test::FixedClock clock;
  auto sink = std::make_shared<test::CallWriter>();
  EncoderConfig production;
  production.MessageKey = "msg";
  production.LevelKey = "level";
  production.CallerKey = "caller";
  Backend b(BackendLevel::Warn, production, {sink}, nullptr, nullptr);
  const std::source_location here = std::source_location::current();
  b.Write(BackendLevel::Info, "below", &here, nlohmann::ordered_json::object());
  b.Write(BackendLevel::Error, "kept", &here, {{"k", 1}});
  b.Write(BackendLevel::DPanic, "no caller", nullptr, nlohmann::ordered_json::object());
  EXPECT_THAT(sink->Calls(),
              ElementsAre("{\"level\":\"error\",\"caller\":\"log/backend_test.cpp:" +
                              std::to_string(here.line()) + "\",\"msg\":\"kept\",\"k\":1}\n",
                          "{\"level\":\"dpanic\",\"msg\":\"no caller\"}\n"));
}

TEST(Backend, RefusedRecordIsReportedOnTheErrorOutput) {
  class Refusing final : public Writer {
  public:
    bool Write(std::string_view) override { return false; }
  };
  auto errors = std::make_shared<test::CallWriter>();
  Backend b(BackendLevel::Info, EncoderConfig{}, {std::make_shared<Refusing>()}, errors, nullptr);
  b.Write(BackendLevel::Info, "", nullptr, {{"k", 1}});
  EXPECT_THAT(errors->Calls(), ElementsAre(::testing::HasSubstr("write error")));
}

TEST(Backend, BuildByName) {
  Config stderrConfig;
  stderrConfig.Destination = DestinationStderr;
  EXPECT_THAT(BuildBackend(GetBackendConfig(stderrConfig)), IsOk());

  Config memory;
  memory.Destination = DestinationMemory;
  Result<BackendPtr> built = BuildBackend(GetBackendConfig(memory));
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error()->Text(), ::testing::HasSubstr("memory://"));
}

} // namespace
} // namespace qrp::log
