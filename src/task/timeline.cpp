// Timeline and its thread binding; see timeline.h.
#include "task/timeline.h"

#include <cstdio>

#include "base/format.h"

namespace qrp::task {
namespace {

thread_local Timeline* boundTimeline = nullptr;

std::string seconds(const std::optional<Timeline::Clock::duration>& d) {
  if (!d) {
    return "0s";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(*d).count());
  return text;
}

// The exit code an error of the script's run stands for, from its innermost cause.
std::string exitCodeOf(const ErrorPtr& err) {
  if (!err) {
    return "0";
  }
  ErrorPtr innermost = err;
  while (ErrorPtr cause = innermost->Cause()) {
    innermost = cause;
  }
  const std::string text = innermost->Text();
  for (const std::string_view prefix : {"exit status ", "signal: "}) {
    if (text.starts_with(prefix)) {
      const std::string rest = text.substr(prefix.size());
      return prefix == "signal: " ? LogValue("signal:" + rest) : LogValue(rest);
    }
  }
  return "-";
}

} // namespace

void Timeline::Enter(Phase phase, Clock::time_point at) {
  const std::lock_guard lock(mu_);
  enterLocked(phase, at);
}

void Timeline::enterLocked(Phase phase, Clock::time_point at) {
  if (open_) {
    auto& spent = spent_[static_cast<std::size_t>(*open_)];
    spent = spent.value_or(Clock::duration::zero()) + (at - openedAt_);
  }
  auto& entered = spent_[static_cast<std::size_t>(phase)];
  entered = entered.value_or(Clock::duration::zero());
  open_ = phase;
  openedAt_ = at;
}

void Timeline::SetEnv(std::string_view kind) {
  const std::lock_guard lock(mu_);
  env_ = LogValue(kind);
}

void Timeline::SetScriptResult(const ErrorPtr& err) {
  const std::string code = exitCodeOf(err);
  const std::lock_guard lock(mu_);
  exitCode_ = code;
}

void Timeline::Mark(Phase phase) {
  const std::lock_guard lock(mu_);
  if (!sealed_) {
    enterLocked(phase, Clock::now());
  }
}

std::string Timeline::ExitCode() const {
  const std::lock_guard lock(mu_);
  return exitCode_;
}

void Timeline::Seal() {
  const std::lock_guard lock(mu_);
  sealed_ = true;
}

bool Timeline::Sealed() const {
  const std::lock_guard lock(mu_);
  return sealed_;
}

std::optional<Timeline::Clock::duration> Timeline::Spent(Phase phase, Clock::time_point at) const {
  const std::lock_guard lock(mu_);
  std::optional<Clock::duration> spent = spent_[static_cast<std::size_t>(phase)];
  if (spent && open_ == phase) {
    *spent += at - openedAt_;
  }
  return spent;
}

std::string Timeline::Line(std::string_view executionID, std::string_view context,
                           Clock::time_point at) const {
  std::string env;
  std::string exitCode;
  {
    const std::lock_guard lock(mu_);
    env = env_;
    exitCode = exitCode_;
  }
  const auto phase = [&](Phase p) { return seconds(Spent(p, at)); };
  return Sprintf("run timeline: executionId=%s context=%s exitCode=%s lockWait=%s envCheck=%s "
                 "env=%s envTime=%s script=%s pause=%s envRemoval=%s results=%s total=%s",
                 LogValue(executionID), LogValue(context), exitCode, phase(Phase::LockWait),
                 phase(Phase::EnvCheck), env, phase(Phase::Env), phase(Phase::Script),
                 phase(Phase::Pause), phase(Phase::EnvRemoval), phase(Phase::Results),
                 seconds(at - start_));
}

TimelineBinding::TimelineBinding(std::shared_ptr<Timeline> timeline)
    : timeline_(std::move(timeline)), previous_(boundTimeline) {
  boundTimeline = timeline_.get();
}

TimelineBinding::~TimelineBinding() {
  boundTimeline = previous_;
}

void EnterPhase(Phase phase) {
  if (Timeline* t = boundTimeline) {
    t->Mark(phase);
  }
}

void NoteEnv(std::string_view kind) {
  if (Timeline* t = boundTimeline) {
    std::string value = LogValue(kind);
    const std::lock_guard lock(t->mu_);
    if (!t->sealed_) {
      t->env_ = std::move(value);
    }
  }
}

void NoteScriptResult(const ErrorPtr& err) {
  if (Timeline* t = boundTimeline) {
    std::string code = exitCodeOf(err);
    const std::lock_guard lock(t->mu_);
    if (!t->sealed_) {
      t->exitCode_ = std::move(code);
    }
  }
}

std::string LogValue(std::string_view value) {
  const bool plain =
      !value.empty() && value.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789-_.:/@+") == std::string_view::npos;
  return plain ? std::string(value) : Sprintf("%q", value);
}

} // namespace qrp::task
