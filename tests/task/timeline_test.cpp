#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "task/timeline.h"

namespace qrp::task {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = Timeline::Clock;

TEST(TimelineTest, TimeGoesToTheLastPhaseEnteredAndReEnteredPhasesAddUp) {
  const auto t0 = Clock::now();
  Timeline t(t0);
  t.Enter(Phase::LockWait, t0 + 1ms);
  t.Enter(Phase::EnvCheck, t0 + 3ms);
  t.Enter(Phase::LockWait, t0 + 10ms); // a second round waits again
  t.Enter(Phase::Env, t0 + 14ms);
  t.Enter(Phase::Script, t0 + 20ms);
  const auto at = t0 + 1520ms;
  EXPECT_EQ(t.Spent(Phase::LockWait, at), 6ms);
  EXPECT_EQ(t.Spent(Phase::EnvCheck, at), 7ms);
  EXPECT_EQ(t.Spent(Phase::Env, at), 6ms);
  EXPECT_EQ(t.Spent(Phase::Script, at), 1500ms) << "the open phase runs up to the moment asked";
  EXPECT_EQ(t.Spent(Phase::Pause, at), std::nullopt);
  EXPECT_EQ(t.Line("r1", "system", at),
            "run timeline: executionId=r1 context=system exitCode=- lockWait=0.006s "
            "envCheck=0.007s env=- envTime=0.006s script=1.500s pause=0s envRemoval=0s "
            "results=0s total=1.520s");
}

// The marks of the environment manager reach only the timeline bound to their thread, and none
// once the run has taken its result (after a time-out the worker goes on).
TEST(TimelineTest, WorkerMarksGoToTheBoundTimelineUntilItIsSealed) {
  EnterPhase(Phase::Env); // nothing bound: nothing happens
  NoteEnv("base");
  auto timeline = std::make_shared<Timeline>();
  std::thread([timeline] {
    const TimelineBinding bound(timeline);
    EnterPhase(Phase::EnvCheck);
    NoteEnv("cached");
    NoteScriptResult(WrapError("failed", NewError("exit status 3")));
  }).join();
  EXPECT_TRUE(timeline->Spent(Phase::EnvCheck).has_value());
  EXPECT_EQ(timeline->ExitCode(), "3");
  timeline->Seal();
  std::thread([timeline] {
    const TimelineBinding bound(timeline);
    EnterPhase(Phase::Pause);
    NoteEnv("new");
    NoteScriptResult(nullptr);
    timeline->Mark(Phase::EnvRemoval);
  }).join();
  timeline->Enter(Phase::Results); // the run's own mark still counts
  EXPECT_FALSE(timeline->Spent(Phase::Pause).has_value());
  EXPECT_FALSE(timeline->Spent(Phase::EnvRemoval).has_value());
  EXPECT_TRUE(timeline->Spent(Phase::Results).has_value());
  EXPECT_EQ(timeline->ExitCode(), "3");
  EXPECT_THAT(timeline->Line("r", "user"), HasSubstr(" env=cached "));
}

TEST(TimelineTest, ExitCodesAndValuesAreWrittenAsOneWordEach) {
  const std::pair<ErrorPtr, std::string> codes[] = {
      {nullptr, "0"},
      {NewServiceError("CondaError", "failed to execute command", NewError("exit status 1")), "1"},
      {WrapError("x", NewError("signal: killed")), "signal:killed"},
      {NewError("context canceled"), "-"},
  };
  for (const auto& [err, want] : codes) {
    Timeline t;
    t.SetScriptResult(err);
    EXPECT_EQ(t.ExitCode(), want) << (err ? err->Text() : "none");
  }
  EXPECT_EQ(LogValue("run-1_a.b"), "run-1_a.b");
  EXPECT_EQ(LogValue(""), "\"\"");
  EXPECT_EQ(LogValue("a b"), "\"a b\"");
  EXPECT_EQ(LogValue("x\nrun timeline: forged=1"), "\"x\\nrun timeline: forged=1\"");
}

} // namespace
} // namespace qrp::task
