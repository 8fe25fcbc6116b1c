// The run key: RSA, 2048-bit modulus, two primes, public exponent 65537, drawn from OpenSSL's
// DRBG (seeded by the operating system).
//
// The time one generation takes varies widely with the random prime search, so several
// generations race, one per core, and the first key made wins: the expected time is that of
// the fastest of several draws. Every generation polls its RaceStop from OpenSSL's generation
// callback between prime candidates, so the losers of a race, and a generation nobody waits
// for any more (that of a process that ends without needing the key), stop early with "key
// generation cancelled". A race fails only when every generation in it failed.
//
// A stop travels by polling only: no stop callback, semaphore, latch or atomic wait takes part,
// so a race always ends within one prime candidate of its stop. (libstdc++ 12 on Windows, which
// has no futex, can lose the wake-up of such a wait for good: a std::stop_callback destroyed
// while another thread runs it could block the race's thread, and with it the process's exit.)
//
//   auto gen = crypto::StartRunKeyGeneration();   // at process start
//   ...
//   Result<crypto::Manager> runKey = gen.Get();    // where the key is first needed
//
// Get joins the background thread and yields exactly what NewDefaultManager would have
// returned had it run there (a "CryptoManagerError" / "failed to generate rsa key" on failure).
// Destroying the handle without Get cancels and joins.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "crypto/manager.h"

namespace qrp::crypto {

inline constexpr int RunKeyBits = 2048;

// Generates an RSA private key of `bits` bits with e = 65537, racing KeyGenerationRacers()
// generations; a stop request aborts them all. Fails as one generation would: with "key
// generation cancelled" after a stop request, else with OpenSSL's reasons.
[[nodiscard]] Result<PKeyPtr> GenerateRSAKey(int bits, const std::stop_token& stop = {});

// How many generations GenerateRSAKey races: one per hardware thread, at least two.
[[nodiscard]] unsigned KeyGenerationRacers();

// What a generation of a race polls: whether the race is decided, or its caller asked it to
// stop. Reading it never blocks.
class RaceStop {
public:
  RaceStop(std::stop_token race, std::stop_token caller)
      : race_(std::move(race)), caller_(std::move(caller)) {}
  [[nodiscard]] bool Requested() const {
    return race_.stop_requested() || caller_.stop_requested();
  }

private:
  std::stop_token race_;
  std::stop_token caller_;
};

// One generation; it must poll `stop` and give up soon after it is requested.
using KeyGenerator = std::function<Result<PKeyPtr>(const RaceStop& stop)>;

// Runs `generate` on `racers` threads at once (the calling thread is one of them; fewer when
// the system refuses a thread) and returns the first key made. The others see their RaceStop
// requested as soon as a key is there, and every thread is joined before this returns.
// Without a key, the error of the first generation that failed is returned. A stop request on
// `stop` reaches every generation through its RaceStop.
[[nodiscard]] Result<PKeyPtr> RaceKeyGenerations(unsigned racers, const std::stop_token& stop,
                                                 const KeyGenerator& generate);

class RunKeyGeneration {
public:
  RunKeyGeneration(RunKeyGeneration&&) noexcept;
  RunKeyGeneration& operator=(RunKeyGeneration&&) noexcept;
  ~RunKeyGeneration();

  // Waits for the generation (the first call) and returns its outcome; later calls return the
  // same outcome. Not for concurrent use, nor on a moved-from handle.
  [[nodiscard]] Result<Manager> Get();

private:
  struct State;
  explicit RunKeyGeneration(std::unique_ptr<State> state);
  friend RunKeyGeneration StartRunKeyGeneration();
  std::unique_ptr<State> state_;
};

// Starts generating the run key on a background thread.
[[nodiscard]] RunKeyGeneration StartRunKeyGeneration();

// The process's own run key, for the process entry and the dispatcher, which do not share a
// handle: StartProcessRunKeyGeneration at process start (later calls do nothing), and
// ProcessRunKey where the key is needed, which joins that generation or, when none was
// started, generates here; every call returns the same outcome. Main thread only. A
// generation still running when the process exits normally is cancelled and joined.
void StartProcessRunKeyGeneration();
[[nodiscard]] Result<Manager> ProcessRunKey();

} // namespace qrp::crypto
