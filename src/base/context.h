// Cancellation contexts: a handle that ends when it is cancelled, when its deadline passes or
// when its parent ends. Work that can take long (child processes, lock waits, a bot run) is
// bound to one. Copies share the same state; a default-made Context never ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace qrp {

class ContextState;

class Context {
public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends (the background context).
  Context();

  // A child that ends when `cancel` is called or the parent ends.
  [[nodiscard]] static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or at the parent's deadline, if earlier).
  [[nodiscard]] static std::pair<Context, std::function<void()>>
  WithDeadline(const Context& parent, Clock::time_point deadline);
  [[nodiscard]] static std::pair<Context, std::function<void()>>
  WithTimeout(const Context& parent, Clock::duration timeout);

  [[nodiscard]] bool Done() const;
  // nullptr while running; then ErrCanceled() or ErrDeadlineExceeded().
  [[nodiscard]] ErrorPtr Err() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context has ended and its done callbacks have returned, or `timeout`
  // passes; true when it has ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // Calls `fn` once when the context ends (at once, on this thread, when it already has);
  // otherwise on the thread that ends it. The returned handle unregisters on destruction, and
  // waits for a call in progress to finish.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

class Context::Registration {
public:
  Registration() = default;
  Registration(std::shared_ptr<ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

private:
  std::shared_ptr<ContextState> state_;
  uint64_t id_ = 0;
};

// The fixed errors of an ended context ("context canceled", "context deadline exceeded").
[[nodiscard]] const ErrorPtr& ErrCanceled();
[[nodiscard]] const ErrorPtr& ErrDeadlineExceeded();

} // namespace qrp
