#include "crypto/run_key.h"

#include <optional>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

namespace qrp::crypto {
namespace {

// OpenSSL calls this between prime candidates; returning 0 aborts the generation.
int keepGenerating(EVP_PKEY_CTX* ctx) {
  const auto* stop = static_cast<const std::stop_token*>(EVP_PKEY_CTX_get_app_data(ctx));
  return stop != nullptr && stop->stop_requested() ? 0 : 1;
}

} // namespace

Result<PKeyPtr> GenerateRSAKey(int bits, std::stop_token stop) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0) {
    return Fail(OpenSSLError("rsa key generation setup"));
  }
  // The default public exponent is 65537.
  EVP_PKEY_CTX_set_app_data(ctx.get(), &stop);
  EVP_PKEY_CTX_set_cb(ctx.get(), keepGenerating);

  EVP_PKEY* raw = nullptr;
  const int ok = EVP_PKEY_generate(ctx.get(), &raw);
  PKeyPtr key = AdoptPKey(raw);
  if (ok <= 0 || !key) {
    if (stop.stop_requested()) {
      ERR_clear_error();
      return Fail(NewError("key generation cancelled"));
    }
    return Fail(OpenSSLError("rsa key generation"));
  }
  return key;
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
  return *state_->result;
}

RunKeyGeneration StartRunKeyGeneration() {
  auto state = std::make_unique<RunKeyGeneration::State>();
  RunKeyGeneration::State* s = state.get();
  s->thread =
      std::jthread([s](std::stop_token stop) { s->result.emplace(NewDefaultManager(stop)); });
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
