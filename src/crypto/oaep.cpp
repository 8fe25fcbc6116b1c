#include "crypto/oaep.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

// Decrypts pieces [0, count) on `workers` threads. Every piece's plaintext goes to its own
// slot of k bytes in one buffer, which is then closed up in place: no allocation per piece, and
// the plaintext is never held twice. Workers take the next index from a shared counter and
// skip every index above a known failure: all lower pieces still run, so the failure kept in
// the end is the one with the lowest index.
Result<std::string> decryptPieces(std::string_view ciphertext, std::size_t k, std::size_t count,
                                  const PieceDecryptor& step) {
  std::string out;
  std::vector<std::size_t> lengths(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> firstFailure{std::numeric_limits<std::size_t>::max()};
  std::mutex failureMu;
  ErrorPtr failure;

  out.resize_and_overwrite(count * k, [&](char* slots, std::size_t) {
    auto work = [&] {
      for (;;) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count || i > firstFailure.load(std::memory_order_relaxed)) {
          return;
        }
        const std::span<char> slot(slots + i * k, k);
        auto r = step(ciphertext.substr(i * k, k), slot);
        if (r) {
          lengths[i] = std::min(*r, k);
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
      return std::size_t{0};
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::memmove(slots + total, slots + i * k, lengths[i]);
      total += lengths[i];
    }
    return total;
  });
  if (failure) {
    return Fail(failure);
  }
  out.shrink_to_fit();
  return out;
}

} // namespace

Result<std::string> handler(std::string_view ciphertext, bool cut, const PieceDecryptor& step,
                            std::size_t k) {
  if (!cut) {
    std::string out;
    ErrorPtr failure;
    out.resize_and_overwrite(std::max(k, ciphertext.size()), [&](char* data, std::size_t size) {
      auto n = step(ciphertext, std::span<char>(data, size));
      if (!n) {
        failure = n.error();
        return std::size_t{0};
      }
      return std::min(*n, size);
    });
    if (failure) {
      return Fail(failure);
    }
    return out;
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

Result<std::size_t> decryptOAEP(EVP_PKEY* key, std::string_view piece, std::span<char> out) {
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
  std::size_t outLen = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                       reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) <= 0) {
    return fail();
  }
  return outLen;
}

} // namespace qrp::crypto
