#include "crypto/run_key.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

namespace qrp::crypto {
namespace {

// OpenSSL calls this between prime candidates; returning 0 aborts the generation.
int keepGenerating(EVP_PKEY_CTX* ctx) {
  const auto* stop = static_cast<const RaceStop*>(EVP_PKEY_CTX_get_app_data(ctx));
  return stop != nullptr && stop->Requested() ? 0 : 1;
}

// One generation on the calling thread.
Result<PKeyPtr> generateOnce(int bits, const RaceStop& stop) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0) {
    return Fail(OpenSSLError("rsa key generation setup"));
  }
  // The default public exponent is 65537.
  EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<RaceStop*>(&stop));
  EVP_PKEY_CTX_set_cb(ctx.get(), keepGenerating);

  EVP_PKEY* raw = nullptr;
  const int ok = EVP_PKEY_generate(ctx.get(), &raw);
  PKeyPtr key = AdoptPKey(raw);
  if (ok <= 0 || !key) {
    if (stop.Requested()) {
      ERR_clear_error();
      return Fail(NewError("key generation cancelled"));
    }
    return Fail(OpenSSLError("rsa key generation"));
  }
  return key;
}

// The meeting point of a race: the first key, else the first error.
class RaceOutcome {
public:
  explicit RaceOutcome(std::stop_source& race) : race_(race) {}

  void Record(Result<PKeyPtr> attempt) {
    {
      std::lock_guard lock(mutex_);
      if (attempt && !key_) {
        key_ = std::move(*attempt);
      } else if (!attempt && !firstError_) {
        firstError_ = attempt.error();
      }
      if (!key_) {
        return;
      }
    }
    race_.request_stop();
  }

  // After every racer was joined.
  Result<PKeyPtr> Take() {
    if (key_) {
      return std::move(key_);
    }
    return Fail(firstError_ ? firstError_ : NewError("rsa key generation: no generation ran"));
  }

private:
  std::stop_source& race_;
  std::mutex mutex_;
  PKeyPtr key_;
  ErrorPtr firstError_;
};

} // namespace

unsigned KeyGenerationRacers() {
  return std::max(2u, std::thread::hardware_concurrency());
}

Result<PKeyPtr> RaceKeyGenerations(unsigned racers, const std::stop_token& stop,
                                   const KeyGenerator& generate) {
  std::stop_source race;
  RaceOutcome outcome(race);

  std::vector<std::thread> others;
  {
    // Joins the other racers on every way out of this block.
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (auto& t : threads) {
          t.join();
        }
      }
    } joinAll{others};

    const auto run = [&outcome, &generate, signal = RaceStop(race.get_token(), stop)] {
      outcome.Record(generate(signal));
    };
    try {
      others.reserve(racers > 1 ? racers - 1 : 0);
      for (unsigned i = 1; i < racers; ++i) {
        others.emplace_back(run);
      }
    } catch (const std::system_error&) { // NOLINT(bugprone-empty-catch)
      // No more threads to be had: the race runs with the ones started.
    } catch (const std::bad_alloc&) { // NOLINT(bugprone-empty-catch): as above
    }
    run();
  }
  return outcome.Take();
}

Result<PKeyPtr> GenerateRSAKey(int bits, const std::stop_token& stop) {
  return RaceKeyGenerations(KeyGenerationRacers(), stop,
                            [bits](const RaceStop& signal) { return generateOnce(bits, signal); });
}

struct RunKeyGeneration::State {
  std::optional<Result<Manager>> result;
  std::jthread thread; // last: joined (after a stop request) before `result` goes away
};

RunKeyGeneration::RunKeyGeneration(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunKeyGeneration::RunKeyGeneration(RunKeyGeneration&&) noexcept = default;
RunKeyGeneration& RunKeyGeneration::operator=(RunKeyGeneration&&) noexcept = default;
RunKeyGeneration::~RunKeyGeneration() = default;

Result<Manager> RunKeyGeneration::Get() {
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
  // The thread always sets the result before it ends.
  return *state_->result; // NOLINT(bugprone-unchecked-optional-access)
}

RunKeyGeneration StartRunKeyGeneration() {
  auto state = std::make_unique<RunKeyGeneration::State>();
  RunKeyGeneration::State* s = state.get();
  s->thread = std::jthread(
      [s](const std::stop_token& stop) { s->result.emplace(NewDefaultManager(stop)); });
  return RunKeyGeneration(std::move(state));
}

namespace {

// OpenSSL frees its state from an atexit handler registered at its initialisation. Statics
// made after that are destroyed before it, so the process's key and generation thread are
// initialised OpenSSL first.
bool openSSLReady() {
  static const bool ready = OPENSSL_init_crypto(0, nullptr) == 1;
  return ready;
}

std::optional<RunKeyGeneration>& processGeneration() {
  (void)openSSLReady();
  static std::optional<RunKeyGeneration> generation;
  return generation;
}

} // namespace

void StartProcessRunKeyGeneration() {
  auto& generation = processGeneration();
  if (!generation) {
    generation.emplace(StartRunKeyGeneration());
  }
}

Result<Manager> ProcessRunKey() {
  (void)openSSLReady();
  static std::optional<Result<Manager>> outcome;
  if (!outcome) {
    auto& generation = processGeneration();
    outcome.emplace(generation ? generation->Get() : NewDefaultManager());
  }
  return *outcome;
}

} // namespace qrp::crypto
