// The run key: RSA, 2048-bit modulus, two primes, public exponent 65537, drawn from OpenSSL's
// DRBG (seeded by the operating system).
//
// Generation takes a stop token that is polled from OpenSSL's generation callback between
// prime candidates, so a generation nobody waits for any more (the loser of a race, or the one
// of a process that ends without needing the key) stops early with "key generation cancelled".
//
//   auto gen = crypto::StartRunKeyGeneration();   // at process start
//   ...
//   Result<crypto::Manager> runKey = gen.Get();    // where the key is first needed
//
// Get joins the background thread and yields exactly what NewDefaultManager would have
// returned had it run there (a "CryptoManagerError" / "failed to generate rsa key" on failure).
// Destroying the handle without Get cancels and joins.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"
#include "crypto/manager.h"

namespace qrp::crypto {

inline constexpr int RunKeyBits = 2048;

// Generates an RSA private key of `bits` bits with e = 65537; a stop request aborts it.
[[nodiscard]] Result<PKeyPtr> GenerateRSAKey(int bits, std::stop_token stop = {});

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
