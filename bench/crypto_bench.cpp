// Decryption throughput of a 4 MiB task (OAEP-SHA-256 blocks under a 2048-bit key, 190-byte
// plaintext pieces) through Manager::Decrypt, which spreads the pieces over all cores, compared
// with the single-core rate of OpenSSL's private-key operation measured in the same run.
//
// Counters: pieces_per_s (Manager::Decrypt), single_core_ops_per_s (one thread, one reused
// context, raw EVP_PKEY_decrypt), ratio (the two divided; close to the core count when the
// cores are free, under 1 means the parallel path costs more than it brings).
//
// Run-key generation: GenerateRSAKey (generations racing on every core) against one plain
// OpenSSL generation, alternating in the same run. Counters: the median of each in
// milliseconds and their ratio (under 1: the race is faster); what bounds the race: the median
// of the faster of two plain generations run one after the other (a race of two that costs
// nothing) and the median time of each of two plain generations run at the same time on two
// threads (how much two generations slow each other down).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/manager.h"
#include "crypto/run_key.h"

namespace {

using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

PKeyCtx oaepContext(EVP_PKEY* key, bool encrypt) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()));
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr);
  EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr);
  return ctx;
}

std::string encryptTask(EVP_PKEY* key, std::size_t plainSize) {
  auto ctx = oaepContext(key, true);
  const std::string piece(190, 't');
  std::string out;
  for (std::size_t done = 0; done < plainSize; done += piece.size()) {
    const std::size_t n = std::min(piece.size(), plainSize - done);
    unsigned char block[256];
    std::size_t len = sizeof block;
    EVP_PKEY_encrypt(ctx.get(), block, &len, reinterpret_cast<const unsigned char*>(piece.data()),
                     n);
    out.append(reinterpret_cast<const char*>(block), len);
  }
  return out;
}

// Private-key operations per second on this thread.
double singleCoreRate(EVP_PKEY* key, const std::string& block, int ops) {
  auto ctx = oaepContext(key, false);
  unsigned char out[256];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) {
    std::size_t len = sizeof out;
    EVP_PKEY_decrypt(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(block.data()),
                     block.size());
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return ops / took.count();
}

void BM_Decrypt4MiBTask(benchmark::State& state) {
  auto key = qrp::crypto::GenerateRSAKey(2048);
  if (!key) {
    state.SkipWithError("key generation failed");
    return;
  }
  const qrp::crypto::Manager manager = qrp::crypto::NewManager(*key);
  constexpr std::size_t taskSize = 4u << 20;
  const std::string ciphertext = encryptTask(key->get(), taskSize);
  const double pieces = static_cast<double>(ciphertext.size() / 256);
  const double reference = singleCoreRate(key->get(), ciphertext.substr(0, 256), 2000);

  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto plain = manager.Decrypt(ciphertext);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!plain || plain->size() != taskSize) {
      state.SkipWithError("decryption failed");
      return;
    }
    benchmark::DoNotOptimize(plain);
  }
  const double rate = pieces * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(taskSize * state.iterations()));
  state.counters["pieces_per_s"] = rate;
  state.counters["single_core_ops_per_s"] = reference;
  state.counters["ratio"] = rate / reference;
}
BENCHMARK(BM_Decrypt4MiBTask)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F> double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time of an iteration is that of the race; the plain generation runs beside it, outside
// the timing, as the reference.
bool plainGeneration() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  const bool ok = key != nullptr;
  EVP_PKEY_free(key);
  return ok;
}

void BM_GenerateRunKey(benchmark::State& state) {
  std::vector<double> race, plain, concurrent;
  for (auto _ : state) {
    bool ok = true;
    plain.push_back(secondsOf([&] { ok = plainGeneration(); }));
    bool otherOk = true;
    double other = 0;
    std::thread beside([&] { other = secondsOf([&] { otherOk = plainGeneration(); }); });
    concurrent.push_back(secondsOf([&] { ok = plainGeneration() && ok; }));
    beside.join();
    concurrent.push_back(other);
    const double t = secondsOf([&] { ok = ok && qrp::crypto::GenerateRSAKey(2048).has_value(); });
    if (!ok || !otherOk) {
      state.SkipWithError("key generation failed");
      return;
    }
    race.push_back(t);
    state.SetIterationTime(t);
  }
  std::vector<double> fasterOfTwo;
  for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
    fasterOfTwo.push_back(std::min(plain[i], plain[i + 1]));
  }
  state.counters["racers"] = qrp::crypto::KeyGenerationRacers();
  state.counters["race_median_ms"] = median(race) * 1e3;
  state.counters["plain_median_ms"] = median(plain) * 1e3;
  state.counters["ratio"] = median(race) / median(plain);
  state.counters["faster_of_two_median_ms"] = median(fasterOfTwo) * 1e3;
  state.counters["two_at_once_median_ms"] = median(concurrent) * 1e3;
}
BENCHMARK(BM_GenerateRunKey)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
