// The key generation race: first key wins, the losers are stopped and joined before the race
// returns, a failing generation decides nothing while another can still make a key, and with
// no key the first failure is the race's error. The generic race runs with scripted
// generators, which poll their stop as OpenSSL's callback does; the real RSA race is checked for
// its failure and cancellation paths. The waits of the tests themselves use a mutex and a
// condition variable only.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/run_key.h"
#include "crypto_test_util.h"
#include "support/error_matchers.h"

namespace qrp::crypto {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

using testutil::Ref;
using testutil::SharedKey;

// A generation that makes no key: it polls its stop between "prime candidates", as the real one
// does from OpenSSL's callback, and fails as a stopped generation does.
Result<PKeyPtr> generateUntilStopped(const RaceStop& stop) {
  while (!stop.Requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Fail(NewError("key generation cancelled"));
}

// A generator whose calls take roles in arrival order, and what happened to them.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned arrived = 0;
  unsigned returned = 0;
  unsigned stoppedLosers = 0;
  std::set<std::thread::id> threads;

  KeyGenerator With(std::function<Result<PKeyPtr>(unsigned role, const RaceStop&)> body) {
    return [this, body = std::move(body)](const RaceStop& stop) {
      unsigned role = 0;
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        role = arrived++;
      }
      changed.notify_all();
      auto r = body(role, stop);
      {
        std::lock_guard lock(mutex);
        ++returned;
      }
      changed.notify_all();
      return r;
    };
  }

  // Generates until stopped and counts the stop.
  Result<PKeyPtr> Lose(const RaceStop& stop) {
    auto r = generateUntilStopped(stop);
    std::lock_guard lock(mutex);
    ++stoppedLosers;
    return r;
  }

  void WaitForArrivals(unsigned n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrived >= n; });
  }
};

// A one-shot signal between a test's threads.
class Signal {
public:
  void Raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return raised_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(RunKeyRaceTest, FirstKeyWinsAndEveryLoserIsStoppedAndJoined) {
  for (unsigned racers : {2u, 5u}) {
    SCOPED_TRACE(racers);
    Script s;
    const PKeyPtr winner = Ref(SharedKey());
    auto key = RaceKeyGenerations(racers, {}, s.With([&](unsigned role, const RaceStop& stop) {
      if (role + 1 < racers) {
        return s.Lose(stop);
      }
      // The last to arrive wins, while all the others are still generating.
      return Result<PKeyPtr>(winner);
    }));
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(key->get(), winner.get());
    EXPECT_EQ(s.stoppedLosers, racers - 1);
    EXPECT_EQ(s.returned, racers); // nobody is left running
    EXPECT_EQ(s.threads.size(), racers);
    EXPECT_TRUE(s.threads.contains(std::this_thread::get_id()));
  }
}

TEST(RunKeyRaceTest, OneRacerRunsOnTheCallingThread) {
  Script s;
  auto key = RaceKeyGenerations(
      1, {}, s.With([](unsigned, const RaceStop&) { return Result<PKeyPtr>(Ref(SharedKey())); }));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(s.arrived, 1u);
  EXPECT_EQ(s.threads, std::set{std::this_thread::get_id()});
}

TEST(RunKeyRaceTest, AFailureDecidesNothingWhileAnotherRacerMakesAKey) {
  Script s;
  Signal failed;
  auto key = RaceKeyGenerations(2, {}, s.With([&](unsigned role, const RaceStop& stop) {
    if (role == 0) {
      failed.Raise();
      return Result<PKeyPtr>(Fail(NewError("rsa key generation: no prime found")));
    }
    failed.Wait();
    EXPECT_FALSE(stop.Requested()); // the failure did not stop the others
    return Result<PKeyPtr>(Ref(SharedKey()));
  }));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->get(), SharedKey());
}

// Which failure the race records first depends on how the threads are scheduled after they
// return; what holds is that the race reports one of them, and not a made-up one.
TEST(RunKeyRaceTest, WithoutAKeyAFailureOfARacerIsTheError) {
  Script s;
  const ErrorPtr failures[] = {NewError("rsa key generation: first"),
                               NewError("rsa key generation: second"),
                               NewError("rsa key generation: third")};
  auto key = RaceKeyGenerations(3, {}, s.With([&](unsigned role, const RaceStop&) {
    return Result<PKeyPtr>(Fail(failures[role]));
  }));
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error() == failures[0] || key.error() == failures[1] ||
              key.error() == failures[2])
      << key.error()->Text();
  EXPECT_EQ(s.returned, 3u);
}

TEST(RunKeyRaceTest, AStopRequestReachesEveryRacer) {
  // Requested before the race: every generation starts stopped.
  {
    std::stop_source stop;
    stop.request_stop();
    Script s;
    auto key = RaceKeyGenerations(3, stop.get_token(),
                                  s.With([&](unsigned, const RaceStop& r) { return s.Lose(r); }));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error()->Text(), "key generation cancelled");
    EXPECT_EQ(s.stoppedLosers, 3u);
  }
  // Requested while all are generating.
  {
    std::stop_source stop;
    Script s;
    std::jthread stopper([&] {
      s.WaitForArrivals(3);
      stop.request_stop();
    });
    auto key = RaceKeyGenerations(3, stop.get_token(),
                                  s.With([&](unsigned, const RaceStop& r) { return s.Lose(r); }));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error()->Text(), "key generation cancelled");
    EXPECT_EQ(s.returned, 3u);
  }
}

// The caller's stop and the race's own end meet: a key is made just as the caller gives up.
// Repeated, so that the two meet in every order; each round must end, with the key.
TEST(RunKeyRaceTest, AStopAsTheRaceEndsNeverHangsIt) {
  for (int round = 0; round < 300; ++round) {
    std::stop_source caller;
    Script s;
    std::jthread stopper([&] {
      s.WaitForArrivals(2);
      caller.request_stop();
    });
    auto key =
        RaceKeyGenerations(2, caller.get_token(), s.With([&](unsigned role, const RaceStop& stop) {
          if (role == 0) {
            return s.Lose(stop);
          }
          return Result<PKeyPtr>(Ref(SharedKey()));
        }));
    ASSERT_THAT(key, IsOk()) << "round " << round;
    ASSERT_EQ(s.returned, 2u) << "round " << round;
  }
}

TEST(RunKeyRaceTest, RacesOnEveryHardwareThreadAndAtLeastTwo) {
  EXPECT_GE(KeyGenerationRacers(), 2u);
  EXPECT_GE(KeyGenerationRacers(), std::thread::hardware_concurrency());
}

TEST(RunKeyRaceTest, RsaGenerationFailsAsOneGenerationWould) {
  // Every racer refuses a modulus this small: the race reports OpenSSL's refusal once.
  auto tooSmall = GenerateRSAKey(256);
  ASSERT_FALSE(tooSmall);
  EXPECT_THAT(tooSmall, HasErrorText(StartsWith("rsa key generation setup")));
}

TEST(RunKeyRaceTest, RsaGenerationStopsMidwayThroughTheCallback) {
  // An 8192-bit generation takes seconds; the stop comes long before any racer can finish.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto key = GenerateRSAKey(8192, stop.get_token());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error()->Text(), "key generation cancelled");
}

// A process that ends without needing its run key drops the generation while it runs: the drop
// stops and joins every racer, however the stop meets the generation. A later generation still
// makes a key.
TEST(RunKeyRaceTest, ADroppedGenerationEndsWhateverItsProgress) {
  for (int round = 0; round < 200; ++round) {
    auto generation = StartRunKeyGeneration();
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 20)));
  }
  auto kept = StartRunKeyGeneration();
  EXPECT_THAT(kept.Get(), IsOk());
}

} // namespace
} // namespace qrp::crypto
