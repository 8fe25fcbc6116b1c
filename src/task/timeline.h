// The phases of one bot run and the time each took, for the one line the pipeline logs when the
// run ends:
//
//   run timeline: executionId=r1 context=system exitCode=0 lockWait=0.002s envCheck=0.120s
//   env=base envTime=0s script=1.503s pause=5.000s envRemoval=0s results=0.004s total=6.700s
//
// (one line, space-separated key=value pairs, values without blanks: a value that would hold
// one or anything unusual is written as a quoted text with escapes). A phase never entered
// reads "0s", an unknown exit code or environment "-".
//
// The run's worker binds the run's timeline to its thread (TimelineBinding); the environment
// manager, which knows nothing of timelines, marks where a phase begins with EnterPhase on that
// thread, and the marks do nothing on a thread without one. Time goes to the phase entered last
// until the next one is entered; a phase entered again (the lock waited for in a second round)
// adds up. Once the pipeline has sealed the timeline (the run's result is taken, possibly
// before the worker is done after a time-out), the worker's marks are ignored. All of it may be
// used from several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::task {

enum class Phase : std::uint8_t {
  LockWait,   // waiting for the environment lock
  EnvCheck,   // comparing the bot's environment file with the base environment
  Env,        // making a bot environment, or checking a kept one before reuse
  Script,     // the bot's script, from its process's start to its end
  Pause,      // the pause after the script
  EnvRemoval, // removing the run's own bot environment
  Results,    // collecting the result files
};
inline constexpr std::size_t kPhaseCount = 7;

void EnterPhase(Phase phase);
void NoteEnv(std::string_view kind);
void NoteScriptResult(const ErrorPtr& err);

class Timeline {
public:
  using Clock = std::chrono::steady_clock;

  explicit Timeline(Clock::time_point start = Clock::now()) : start_(start) {}

  // The run's own marks (not subject to Seal).
  void Enter(Phase phase, Clock::time_point at = Clock::now());
  void SetEnv(std::string_view kind);
  // The script's outcome: nullptr for exit status 0, else the error of its run, whose innermost
  // cause "exit status N" or "signal: NAME" gives the code.
  void SetScriptResult(const ErrorPtr& err);
  // A worker's mark: Enter, unless the timeline is sealed.
  void Mark(Phase phase);
  // From here on only the run's own marks count.
  void Seal();
  [[nodiscard]] bool Sealed() const;
  // The script's exit code as the line shows it: "0", "1", "signal:KILL", or "-" when unknown.
  [[nodiscard]] std::string ExitCode() const;

  // How long the phase took so far (the open one up to `at`); nullopt when never entered.
  [[nodiscard]] std::optional<Clock::duration> Spent(Phase phase,
                                                     Clock::time_point at = Clock::now()) const;
  // The log line, "run timeline: ..." with the total up to `at`.
  [[nodiscard]] std::string Line(std::string_view executionID, std::string_view context,
                                 Clock::time_point at = Clock::now()) const;

private:
  friend void NoteEnv(std::string_view kind);
  friend void NoteScriptResult(const ErrorPtr& err);
  // Under the lock: the open phase's time added up, `phase` opened at `at`.
  void enterLocked(Phase phase, Clock::time_point at);

  mutable std::mutex mu_;
  Clock::time_point start_;
  std::array<std::optional<Clock::duration>, kPhaseCount> spent_;
  std::optional<Phase> open_;
  Clock::time_point openedAt_;
  std::string env_ = "-";
  std::string exitCode_ = "-";
  bool sealed_ = false;
};

// Makes `timeline` the calling thread's for the binding's life (the one before is restored).
class TimelineBinding {
public:
  explicit TimelineBinding(std::shared_ptr<Timeline> timeline);
  ~TimelineBinding();
  TimelineBinding(const TimelineBinding&) = delete;
  TimelineBinding& operator=(const TimelineBinding&) = delete;

private:
  std::shared_ptr<Timeline> timeline_;
  Timeline* previous_;
};

// The environment manager's marks, on the calling thread's timeline unless there is none or it
// is sealed. The environment: "base", "new" (made for this run only), "cached" (a kept one
// reused) or "cached-new" (made now and kept). Declared above.

// A value for a key=value log field: as it is when it holds only letters, digits and
// "-_.:/@+", else quoted with escapes ("" for an empty one).
[[nodiscard]] std::string LogValue(std::string_view value);

} // namespace qrp::task
