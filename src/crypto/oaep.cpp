#include "crypto/oaep.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/ossl.h"

namespace qrp::crypto {
namespace {

// Decrypts pieces [0, count) on `workers` threads. Workers take the next index from a shared
// counter and skip every index above a known failure: all lower pieces still run, so the
// failure kept in the end is the one with the lowest index.
Result<std::string> decryptPieces(std::string_view ciphertext, std::size_t k, std::size_t count,
                                  const PieceDecryptor& step) {
  std::vector<std::string> plain(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> firstFailure{std::numeric_limits<std::size_t>::max()};
  std::mutex failureMu;
  ErrorPtr failure;

  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || i > firstFailure.load(std::memory_order_relaxed)) {
        return;
      }
      auto r = step(ciphertext.substr(i * k, k));
      if (r) {
        plain[i] = std::move(*r);
        continue;
      }
      std::lock_guard lock(failureMu);
      if (i < firstFailure.load(std::memory_order_relaxed)) {
        firstFailure.store(i, std::memory_order_relaxed);
        failure = r.error();
      }
    }
  };

  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(cores, count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) {
      threads.emplace_back(work);
    }
    work();
  }
  if (failure) {
    return Fail(failure);
  }

  std::size_t total = 0;
  for (const auto& p : plain) {
    total += p.size();
  }
  std::string out;
  out.reserve(total);
  for (const auto& p : plain) {
    out += p;
  }
  return out;
}

} // namespace

Result<std::string> handler(std::string_view ciphertext, bool cut, const PieceDecryptor& step,
                            std::size_t k) {
  if (!cut) {
    return step(ciphertext);
  }
  if (k == 0) {
    return Fail(NewError("rsa: piece length is zero"));
  }
  const std::size_t count = (ciphertext.size() + k - 1) / k;
  if (count == 0) {
    return std::string();
  }
  return decryptPieces(ciphertext, k, count, step);
}

Result<std::string> decryptOAEP(EVP_PKEY* key, std::string_view piece) {
  static const ErrorPtr decryptionError = NewError("rsa: decryption error");
  auto fail = [] {
    ERR_clear_error();
    return Fail(decryptionError);
  };

  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) <= 0) {
    return fail();
  }
  const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t outLen = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, piece.size()) <= 0) {
    return fail();
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       piece.size()) <= 0) {
    return fail();
  }
  out.resize(outLen);
  return out;
}

} // namespace qrp::crypto
