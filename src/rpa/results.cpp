#include "rpa/results.h"

#include <array>

#include "base/path.h"
#include "base/transaction.h"
#include "log/log.h"

namespace qrp::rpa {
namespace {

constexpr std::string_view kCode = "CondaExecutionError";
constexpr std::array<std::string_view, 3> kResultFiles = {"Result.txt", "Error.txt", "result.json"};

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

bool isResultFile(std::string_view name) {
  for (auto f : kResultFiles) {
    if (f == name) {
      return true;
    }
  }
  return false;
}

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
readResults(const std::string& outputDir, const Encryptor& encryptor, FileManager& files) {
  auto manifest = files.ReadAndBase64DecodeFile(path::Join({outputDir, ManifestFileName}));
  if (!manifest) {
    return Fail(
        NewServiceError(std::string(kCode), "failed to read meta crypt file", manifest.error()));
  }
  auto plaintext = encryptor.Decrypt(*manifest);
  if (!plaintext) {
    return Fail(NewServiceError(std::string(kCode), "failed to decrypt meta crypt file",
                                plaintext.error()));
  }

  std::map<std::string, std::string> results;
  for (const auto& [name, digest] : outputHashesToMap(*plaintext)) {
    if (!isResultFile(name)) {
      continue;
    }
    const std::string file = path::Join({outputDir, name});
    if (files.ValidateMD5Hash(file, digest)) {
      log::PluginLog().Debug(CurrentTransaction(), "error while validating hash for file: %s",
                             name);
      continue;
    }
    auto content = files.ReadAndBase64EncodeFile(file);
    if (!content) {
      log::PluginLog().Debug(CurrentTransaction(), "error while reading file: %s", name);
      continue;
    }
    results[name] = std::move(*content);
  }
  return results;
}

task::ExecutionOutput newExecutionOutput(const std::map<std::string, std::string>& files) {
  task::ExecutionOutput out;
  auto take = [&](std::string_view name, std::string& field) {
    if (auto it = files.find(std::string(name)); it != files.end()) {
      field = it->second;
    }
  };
  take("result.json", out.ExecutionMessages);
  take("Result.txt", out.Result);
  take("Error.txt", out.Error);
  return out;
}

} // namespace qrp::rpa
