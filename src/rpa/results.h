// Result collection: the bot lists the files it wrote, with their MD5 digests, in the manifest
// "meta.crypt" (Base64 of the list encrypted with the run key); only "result.json",
// "Result.txt" and "Error.txt" that the manifest lists with a matching digest are returned.
//
// Fails ("CondaExecutionError") only when the manifest cannot be read ("failed to read meta
// crypt file") or decrypted ("failed to decrypt meta crypt file"). A result file that is not
// listed, does not verify or cannot be read is left out, with a Debug log line.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpa/collaborators.h"
#include "task/execution_result.h"

namespace qrp::rpa {

inline constexpr std::string_view ManifestFileName = "meta.crypt";

// File name to Base64 content, for the verified result files of outputDir.
[[nodiscard]] Result<std::map<std::string, std::string>>
readResults(const std::string& outputDir, const Encryptor& encryptor, FileManager& files);

// "name:digest;name:digest" to a map; pieces without exactly one ":" are skipped, a later
// name replaces an earlier one, nothing is trimmed.
[[nodiscard]] std::map<std::string, std::string> outputHashesToMap(std::string_view plaintext);

[[nodiscard]] task::ExecutionOutput
newExecutionOutput(const std::map<std::string, std::string>& files);

} // namespace qrp::rpa
