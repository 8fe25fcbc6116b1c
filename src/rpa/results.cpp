#include "rpa/results.h"

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/transaction.h"
#include "files/checksum.h"
#include "log/log.h"

namespace qrp::rpa {
namespace {

constexpr std::string_view kCode = "CondaExecutionError";

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The bytes already read, as the digest services take them.
class StringReader final : public checksum::Reader {
public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), text_.size());
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

private:
  std::string_view text_;
};

} // namespace

std::map<std::string, std::string> outputHashesToMap(std::string_view plaintext) {
  std::map<std::string, std::string> out;
  for (auto piece : split(plaintext, ';')) {
    const auto parts = split(piece, ':');
    if (parts.size() == 2) {
      out[std::string(parts[0])] = std::string(parts[1]);
    }
  }
  return out;
}

Result<std::map<std::string, std::string>>
readResults(const files::Folder& output, const Encryptor& encryptor, const CollectLimits& limits) {
  auto manifestText = output.ReadFile(ManifestFileName, MaxManifestBytes, limits.deadline);
  if (!manifestText) {
    return Fail(NewServiceError(
        std::string(kCode), "failed to read meta crypt file",
        NewServiceError("FilesError", "failed to read file", manifestText.error())));
  }
  auto manifest = Base64Decode(*manifestText);
  if (!manifest) {
    return Fail(NewServiceError(
        std::string(kCode), "failed to read meta crypt file",
        NewServiceError("FilesError", "failed to decode base64", manifest.error())));
  }
  auto plaintext = encryptor.Decrypt(*manifest);
  if (!plaintext) {
    return Fail(NewServiceError(std::string(kCode), "failed to decrypt meta crypt file",
                                plaintext.error()));
  }

  static const auto md5 = checksum::GetService(checksum::MD5);
  const std::string txn = CurrentTransaction();
  const auto listed = outputHashesToMap(*plaintext);
  std::uint64_t left = limits.budgetBytes;
  std::map<std::string, std::string> results;
  for (const std::string_view file : ResultFilesByPriority) {
    const std::string name(file);
    const auto entry = listed.find(name);
    if (entry == listed.end()) {
      continue;
    }
    // The raw size whose Base64 still fits.
    const std::uint64_t fitting = left / 4 * 3;
    const bool budgetBinds = fitting < limits.maxResultFileBytes;
    // One open, one read: the bytes whose digest is checked are the bytes returned.
    auto content =
        output.ReadFile(name, budgetBinds ? fitting : limits.maxResultFileBytes, limits.deadline);
    if (!content) {
      if (budgetBinds && IsError(content.error(), files::ErrFileTooLarge())) {
        log::PluginLog().Warn(txn,
                              "result file %s left out: it does not fit into what is left of the "
                              "response's size limit (%d bytes as Base64)",
                              name, left);
        continue;
      }
      log::PluginLog().Debug(txn, "error while validating hash for file: %s", name);
      log::PluginLog().Debug(txn, "result file %s left out: %v", name, content.error());
      continue;
    }
    StringReader reader(*content);
    if (auto [ok, err] = (*md5)->Validate(reader, entry->second); !ok || err) {
      log::PluginLog().Debug(txn, "error while validating hash for file: %s", name);
      continue;
    }
    std::string encoded = Base64Encode(*content);
    std::string().swap(*content); // the raw bytes go before the next file is read
    left -= encoded.size();
    results[name] = std::move(encoded);
  }
  return results;
}

task::ExecutionOutput newExecutionOutput(std::map<std::string, std::string> files) {
  task::ExecutionOutput out;
  auto take = [&](std::string_view name, std::string& field) {
    if (auto it = files.find(std::string(name)); it != files.end()) {
      field = std::move(it->second);
    }
  };
  take("result.json", out.ExecutionMessages);
  take("Result.txt", out.Result);
  take("Error.txt", out.Error);
  return out;
}

} // namespace qrp::rpa
