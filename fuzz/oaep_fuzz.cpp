// libFuzzer target: decrypting any bytes with a 2048-bit key never crashes and either fails
// with "failed to decrypt with OAEP" or yields a plaintext no longer than the input allows;
// and the piece rule always reassembles the pieces in order (checked with an echo step and a
// piece length taken from the first input byte).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/manager.h"
#include "crypto/oaep.h"
#include "crypto/run_key.h"
#include "require.h"

using qrp::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const qrp::crypto::Manager manager =
      qrp::crypto::NewManager(qrp::crypto::GenerateRSAKey(2048).value());
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto plain = manager.Decrypt(input);
  if (plain) {
    const std::size_t pieces = (size + 255) / 256;
    Require(plain->size() <= pieces * (256 - 66));
  } else {
    auto se = qrp::AsError<qrp::ServiceError>(plain.error());
    Require(se && se->ErrorMessage() == "failed to decrypt with OAEP");
  }

  if (size > 0) {
    const std::size_t k = 1 + data[0] % 64;
    const qrp::crypto::PieceDecryptor echo = [](std::string_view piece, std::span<char> out) {
      std::copy(piece.begin(), piece.end(), out.begin());
      return qrp::Result<std::size_t>(piece.size());
    };
    auto joined = qrp::crypto::handler(input.substr(1), true, echo, k);
    Require(joined && *joined == input.substr(1));
  }
  return 0;
}
