// Result collection: the bot lists the files it wrote, with their MD5 digests, in the manifest
// "meta.crypt" (Base64 of the list encrypted with the run key); only "result.json",
// "Result.txt" and "Error.txt" that the manifest lists with a matching digest are returned.
//
// Fails ("CondaExecutionError") only when the manifest cannot be read ("failed to read meta
// crypt file") or decrypted ("failed to decrypt meta crypt file"). A listed result file that
// does not verify, cannot be read or does not fit into the response's budget is left out, and
// so is one the manifest names in another letter case ("result.txt"): each with a Warn line
// naming the file and why, which also goes into the answer's error log (LeftOut). Files the
// manifest lists that are no result files are ignored without a word.
//
// The output folder may belong to the session user: every file is opened once, relative to the
// held folder, without following a link, and must be a regular file with a single hard link.
// A verified file stays open and is Base64-encoded from that one handle while the answer is
// written, its digest taken once more over exactly the bytes sent: a file changed after its
// check stops the answer short instead of being sent (on Windows nobody can write to it while
// it is held). Sizes and time are bounded.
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

// The verified result files of the output folder by name, and what was left out.
struct CollectedResults {
  std::map<std::string, task::OutputFile> files;
  // One line for each listed result file left out (each line followed by one space, as the
  // captured console output is), for the answer's error log.
  std::string leftOut;
};

[[nodiscard]] Result<CollectedResults>
readResults(const files::Folder& output, const Encryptor& encryptor, const CollectLimits& limits);

// "name:digest;name:digest" to a map; pieces without exactly one ":" are skipped, a later
// name replaces an earlier one, nothing is trimmed.
[[nodiscard]] std::map<std::string, std::string> outputHashesToMap(std::string_view plaintext);

// Moves the files into their fields (and what was left out into LeftOut).
[[nodiscard]] task::ExecutionOutput newExecutionOutput(CollectedResults results);
[[nodiscard]] task::ExecutionOutput newExecutionOutput(std::map<std::string, std::string> files);

} // namespace qrp::rpa
