// Result collection: the bot lists the files it wrote, with their MD5 digests, in the manifest
// "meta.crypt" (Base64 of the list encrypted with the run key); only "result.json",
// "Result.txt" and "Error.txt" that the manifest lists with a matching digest are returned.
//
// Fails ("CondaExecutionError") only when the manifest cannot be read ("failed to read meta
// crypt file") or decrypted ("failed to decrypt meta crypt file"). A result file that is not
// listed, does not verify or cannot be read is left out, with a Debug log line; one that does
// not fit into the response's budget, with a Warn line.
//
// The output folder may belong to the session user: every file is opened once, relative to the
// held folder, without following a link, and must be a regular file with a single hard link;
// its digest is taken over exactly the bytes that are returned. Sizes and time are bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/folder.h"
#include "rpa/collaborators.h"
#include "task/execution_result.h"

namespace qrp::rpa {

inline constexpr std::string_view ManifestFileName = "meta.crypt";
// The manifest lists a few names with their digests; a larger one is no manifest.
inline constexpr std::uint64_t MaxManifestBytes = std::uint64_t{1024} * 1024;

struct CollectLimits {
  std::uint64_t maxResultFileBytes = 0; // a larger result file is left out
  // What the returned files may take together as Base64 (as they are sent); a file that does
  // not fit into what is left is left out whole, with a Warn line.
  std::uint64_t budgetBytes = UINT64_MAX;
  std::chrono::steady_clock::time_point deadline;
};

// The order in which result files take their share of the budget: the response's order.
inline constexpr std::string_view ResultFilesByPriority[] = {"result.json", "Result.txt",
                                                             "Error.txt"};

// Base64 length of n bytes.
[[nodiscard]] constexpr std::uint64_t Base64Size(std::uint64_t n) {
  return (n + 2) / 3 * 4;
}

// File name to Base64 content, for the verified result files of the output folder.
[[nodiscard]] Result<std::map<std::string, std::string>>
readResults(const files::Folder& output, const Encryptor& encryptor, const CollectLimits& limits);

// "name:digest;name:digest" to a map; pieces without exactly one ":" are skipped, a later
// name replaces an earlier one, nothing is trimmed.
[[nodiscard]] std::map<std::string, std::string> outputHashesToMap(std::string_view plaintext);

// Moves the files into their fields.
[[nodiscard]] task::ExecutionOutput newExecutionOutput(std::map<std::string, std::string> files);

} // namespace qrp::rpa
