#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qrp {

// Shared state of one context. A context with a deadline owns a timer thread that ends it; the
// thread is stopped and joined when the last handle goes away.
class ContextState {
public:
  std::mutex mutex;
  std::condition_variable changed;
  ErrorPtr err;
  bool settled = false; // err is set and every callback has returned
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t running = 0; // id of the callback being called, 0 when none
  std::thread::id runner;
  Context::Registration parentLink;
  std::thread timer;
  bool stopTimer = false;

  ~ContextState() {
    {
      std::lock_guard lock(mutex);
      stopTimer = true;
    }
    changed.notify_all();
    if (timer.joinable()) {
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
  }

  void end(const ErrorPtr& reason) {
    std::unique_lock lock(mutex);
    if (err) {
      return;
    }
    err = reason;
    changed.notify_all();
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      changed.notify_all();
    }
    settled = true;
    changed.notify_all();
  }

  uint64_t add(std::function<void()> fn) {
    std::unique_lock lock(mutex);
    if (err) {
      lock.unlock();
      fn();
      return 0;
    }
    const uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    std::unique_lock lock(mutex);
    callbacks.erase(id);
    // Wait for a call of this callback in progress, unless we are inside it.
    changed.wait(lock, [&] { return running != id || runner == std::this_thread::get_id(); });
  }
};

const ErrorPtr& ErrCanceled() {
  static const ErrorPtr err = NewError("context canceled");
  return err;
}

const ErrorPtr& ErrDeadlineExceeded() {
  static const ErrorPtr err = NewError("context deadline exceeded");
  return err;
}

Context::Context() = default;

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  if (parent.state_) {
    std::weak_ptr<ContextState> weak = state;
    ContextState* up = parent.state_.get();
    state->deadline = up->deadline;
    state->parentLink = parent.OnDone([weak, up] {
      if (auto s = weak.lock()) {
        s->end(up->err);
      }
    });
  }
  std::weak_ptr<ContextState> weak = state;
  auto cancel = [weak] {
    if (auto s = weak.lock()) {
      s->end(ErrCanceled());
    }
  };
  return {Context(state), cancel};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  ContextState* s = ctx.state_.get();
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    s->end(ErrDeadlineExceeded());
    return {ctx, cancel};
  }
  // The thread waits on a plain pointer (the state's destructor stops and joins it) but holds the
  // state while ending it: a done callback may drop the last other handle (a child whose link is
  // the last holder of this state), and the state must outlive the call that runs the callbacks.
  std::weak_ptr<ContextState> weak = ctx.state_;
  s->timer = std::thread([s, weak, deadline] {
    std::unique_lock lock(s->mutex);
    const bool stopped =
        s->changed.wait_until(lock, deadline, [s] { return s->stopTimer || s->err != nullptr; });
    lock.unlock();
    if (stopped) {
      return;
    }
    if (auto self = weak.lock()) {
      self->end(ErrDeadlineExceeded());
    }
  });
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  return Err() != nullptr;
}

ErrorPtr Context::Err() const {
  if (!state_) {
    return nullptr;
  }
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [this] { return state_->settled; });
}

void Context::Wait() const {
  if (!state_) {
    // The background context never ends: block for good, as the caller asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->settled; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) {
    return {};
  }
  const uint64_t id = state_->add(std::move(fn));
  if (id == 0) {
    return {};
  }
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (state_ && id_ != 0) {
      state_->remove(id_);
    }
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (state_ && id_ != 0) {
    state_->remove(id_);
  }
}

} // namespace qrp
