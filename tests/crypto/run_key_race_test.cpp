// The key generation race: first key wins, the losers are stopped and joined before the race
// returns, a failing generation decides nothing while another can still make a key, and with
// no key the first failure is the race's error. The generic race runs with scripted
// generators; the real RSA race is checked for its failure and cancellation paths.
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Blocks until the token is stopped.
void waitForStop(const std::stop_token& token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token, [] { return false; });
}

// A generator whose calls take roles in arrival order; counts what happened.
struct Script {
  std::atomic<unsigned> arrived{0};
  std::atomic<unsigned> stoppedLosers{0};
  std::atomic<unsigned> returned{0};
  std::mutex threadsMutex;
  std::set<std::thread::id> threads;

  KeyGenerator With(std::function<Result<PKeyPtr>(unsigned role, std::stop_token)> body) {
    return [this, body = std::move(body)](const std::stop_token& token) {
      {
        std::lock_guard lock(threadsMutex);
        threads.insert(std::this_thread::get_id());
      }
      auto r = body(arrived.fetch_add(1), token);
      returned.fetch_add(1);
      return r;
    };
  }

  // Waits for the stop, counts it, and fails as a stopped generation does.
  Result<PKeyPtr> Lose(const std::stop_token& token) {
    waitForStop(token);
    stoppedLosers.fetch_add(1);
    return Fail(NewError("key generation cancelled"));
  }

  void WaitForArrivals(unsigned n) const {
    while (arrived.load() < n) {
      std::this_thread::yield();
    }
  }
};

TEST(RunKeyRaceTest, FirstKeyWinsAndEveryLoserIsStoppedAndJoined) {
  for (unsigned racers : {2u, 5u}) {
    SCOPED_TRACE(racers);
    Script s;
    const PKeyPtr winner = Ref(SharedKey());
    auto key =
        RaceKeyGenerations(racers, {}, s.With([&](unsigned role, const std::stop_token& token) {
          if (role + 1 < racers) {
            return s.Lose(token);
          }
          // The last to arrive wins, while all the others are still generating.
          return Result<PKeyPtr>(winner);
        }));
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(key->get(), winner.get());
    EXPECT_EQ(s.stoppedLosers.load(), racers - 1);
    EXPECT_EQ(s.returned.load(), racers); // nobody is left running
    EXPECT_EQ(s.threads.size(), racers);
    EXPECT_TRUE(s.threads.contains(std::this_thread::get_id()));
  }
}

TEST(RunKeyRaceTest, OneRacerRunsOnTheCallingThread) {
  Script s;
  auto key = RaceKeyGenerations(1, {}, s.With([](unsigned, const std::stop_token&) {
    return Result<PKeyPtr>(Ref(SharedKey()));
  }));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(s.arrived.load(), 1u);
  EXPECT_EQ(s.threads, std::set{std::this_thread::get_id()});
}

TEST(RunKeyRaceTest, AFailureDecidesNothingWhileAnotherRacerMakesAKey) {
  Script s;
  std::atomic<bool> failed{false};
  auto key = RaceKeyGenerations(2, {}, s.With([&](unsigned role, const std::stop_token& token) {
    if (role == 0) {
      failed = true;
      return Result<PKeyPtr>(Fail(NewError("rsa key generation: no prime found")));
    }
    while (!failed) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(token.stop_requested()); // the failure did not stop the others
    return Result<PKeyPtr>(Ref(SharedKey()));
  }));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->get(), SharedKey());
}

TEST(RunKeyRaceTest, WithoutAKeyTheFirstFailureIsTheError) {
  Script s;
  const ErrorPtr first = NewError("rsa key generation: first");
  std::atomic<bool> firstFailed{false};
  auto key = RaceKeyGenerations(3, {}, s.With([&](unsigned role, const std::stop_token&) {
    if (role == 0) {
      firstFailed = true;
      return Result<PKeyPtr>(Fail(first));
    }
    while (!firstFailed) {
      std::this_thread::yield();
    }
    return Result<PKeyPtr>(Fail(NewError("rsa key generation: later")));
  }));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), first);
  EXPECT_EQ(s.returned.load(), 3u);
}

TEST(RunKeyRaceTest, AStopRequestReachesEveryRacer) {
  // Requested before the race: every generation starts stopped.
  {
    std::stop_source stop;
    stop.request_stop();
    Script s;
    auto key = RaceKeyGenerations(
        3, stop.get_token(), s.With([&](unsigned, const std::stop_token& t) { return s.Lose(t); }));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error()->Text(), "key generation cancelled");
    EXPECT_EQ(s.stoppedLosers.load(), 3u);
  }
  // Requested while all are generating.
  {
    std::stop_source stop;
    Script s;
    std::jthread stopper([&] {
      s.WaitForArrivals(3);
      stop.request_stop();
    });
    auto key = RaceKeyGenerations(
        3, stop.get_token(), s.With([&](unsigned, const std::stop_token& t) { return s.Lose(t); }));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error()->Text(), "key generation cancelled");
    EXPECT_EQ(s.returned.load(), 3u);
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

} // namespace
} // namespace qrp::crypto
