// The file manager: writes bot files from Base64, reads result files back (raw or as Base64),
// checks a file against an MD5 / SHA-1 / SHA-256 digest, and downloads a URL to a file.
// Paths are cleaned lexically first; a file name is joined to its folder with the system's
// separator. Operations are independent of each other and safe on several threads for
// different files.
//
// Failures are ServiceErrors "FilesError" wrapping the cause: "failed to decode base64",
// "failed to create file", "failed to write file", "failed to open file", "failed to read
// file", "unsupported checksum type", "failed to validate file hash", "failed to get file data
// from the server". Nothing is retried; a failed write or download leaves the file as far as
// it got.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/checksum.h"

namespace qrp::files {

class Manager {
public:
  // A transfer that receives no byte for this long is ended ("failed to get file data from the
  // server", or "failed to write file" once the body has begun).
  static constexpr std::chrono::seconds DefaultStallTimeout{300};

  Manager() = default;
  explicit Manager(std::chrono::seconds stallTimeout) : stallTimeout_(stallTimeout) {}

  // Decodes the Base64 content and writes it to directory/fileName (created or truncated; the
  // directory must exist).
  [[nodiscard]] ErrorPtr WriteFile(std::string_view directory, std::string_view fileName,
                                   std::string_view base64Content) const;
  // The whole file ("failed to open file" for a missing file, a folder, a read error).
  [[nodiscard]] Result<std::string> ReadFile(std::string_view path) const;
  [[nodiscard]] Result<std::string> ReadAndBase64EncodeFile(std::string_view path) const;
  [[nodiscard]] Result<std::string> ReadAndBase64DecodeFile(std::string_view path) const;

  // Streams the file through the digest of `type` and compares it with expected. The file is
  // opened before the type is looked at.
  [[nodiscard]] ErrorPtr ValidateHash(std::string_view path, std::string_view expected,
                                      const checksum::Type& type) const;
  [[nodiscard]] ErrorPtr ValidateMD5Hash(std::string_view path, std::string_view expected) const;
  [[nodiscard]] ErrorPtr ValidateSHA256Hash(std::string_view path, std::string_view expected) const;
  // The same over a reader the caller holds (files/held_file.h), read from where it stands.
  [[nodiscard]] ErrorPtr ValidateHash(checksum::Reader& in, std::string_view expected,
                                      const checksum::Type& type) const;
  [[nodiscard]] ErrorPtr ValidateSHA256Hash(checksum::Reader& in, std::string_view expected) const;

  // HTTP GET of url into the file at destination (created or truncated first), whatever the
  // status code. Redirects are followed up to nine in a row (the tenth fails); proxies come
  // from http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy; server certificates are
  // verified against the system's trust store; only http and https are spoken. There is no
  // overall time limit, but a transfer stalled for the stall timeout is ended.
  [[nodiscard]] ErrorPtr Download(std::string_view destination, std::string_view url) const;

private:
  std::chrono::seconds stallTimeout_ = DefaultStallTimeout;
};

} // namespace qrp::files
