// The piece rule of ciphertext decryption and the one-piece RSAES-OAEP step.
//
// handler cuts the ciphertext into consecutive pieces of k bytes (the last one holds the
// remainder) when `cut` is set, decrypts them on up to all cores and appends the plaintexts in
// order; the failing piece with the lowest index decides the error and no partial plaintext is
// returned. An empty ciphertext yields an empty plaintext when cut. Without `cut` the whole
// ciphertext is one piece.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"

namespace qrp::crypto {

// Decrypts one piece into out, which has room for k bytes (or the piece's length if that is
// larger), and returns the plaintext's length. Called from several threads at once.
using PieceDecryptor =
    std::function<Result<std::size_t>(std::string_view piece, std::span<char> out)>;

[[nodiscard]] Result<std::string> handler(std::string_view ciphertext, bool cut,
                                          const PieceDecryptor& step, std::size_t k);

// RSAES-OAEP with SHA-256 for the hash and MGF1, empty label, blinded private-key operation.
// Every failure gives the same plain error "rsa: decryption error", whatever went wrong inside,
// so that a caller cannot learn which padding check failed.
// The plaintext goes to out, which must have room for the key's size in bytes.
[[nodiscard]] Result<std::size_t> decryptOAEP(EVP_PKEY* key, std::string_view piece,
                                              std::span<char> out);

} // namespace qrp::crypto
