// qrp::testing::StartGate: lets a number of threads start a step together, like std::latch's
// arrive_and_wait, for tests that also run under Wine. MinGW's libstdc++ 12 waits in std::latch
// (and std::atomic::wait, semaphores, std::stop_callback) on a mutex and condition variable it
// checks without holding, so a wake-up can be lost for good; this gate waits under its mutex.
//
//   StartGate start(3);
//   ... on each of the three threads: start.ArriveAndWait();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qrp::testing {

class StartGate {
public:
  explicit StartGate(std::size_t count) : waiting_(count) {}

  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (waiting_ > 0) {
      --waiting_;
    }
    if (waiting_ == 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return waiting_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable open_;
  std::size_t waiting_;
};

} // namespace qrp::testing
