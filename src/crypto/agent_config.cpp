#include "crypto/agent_config.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <openssl/crypto.h>

#include "base/format.h"
#include "base/json.h"

namespace qrp::agent {
namespace {

constexpr const char* Code = "AgentCoreConfigError";

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

Result<std::string> readWholeFile(const std::string& path) {
  errno = 0;
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) {
    return Fail(ErrnoError("open", path));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Fail(ErrnoError("read", path));
  }
  return content;
}

} // namespace

Result<std::string> readAgentCoreConfig(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) {
    return Fail(NewServiceError(Code, "failed to open file", content.error()));
  }
  auto doc = ParseFirstJSONValue(*content);
  if (!doc) {
    return Fail(NewServiceError(Code, "failed to decode file", doc.error()));
  }
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(NewServiceError(
        Code, "failed to decode file",
        Errorf("json: cannot unmarshal %s into agentConfig", JSONKindName(*doc))));
  }
  std::string privateKey;
  JsonFieldReader reader(*doc, "agentConfig");
  reader.Text("PrivateKey", privateKey);
  if (auto err = reader.Err()) {
    return Fail(NewServiceError(Code, "failed to decode file", err));
  }
  return privateKey;
}

Result<std::string> readKeyPassword(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) {
    return Fail(NewServiceError(Code, "failed to read key password file", content.error()));
  }
  std::string& password = *content;
  std::size_t keep = password.size();
  if (keep > 0 && password[keep - 1] == '\n') {
    --keep;
    if (keep > 0 && password[keep - 1] == '\r') {
      --keep;
    }
  }
  if (keep < password.size()) {
    OPENSSL_cleanse(password.data() + keep, password.size() - keep);
    password.resize(keep);
  }
  return std::move(*content);
}

} // namespace qrp::agent
