/*
 * Loads the agent's key text and the password that unlocks it, each from its own file. Both
 * readers take in the whole file first and wrap whatever goes wrong in a ServiceError.
 */
#include "crypto/agent_config.h"

#include <openssl/crypto.h>

#include "base/format.h"
#include "base/json.h"
#include "base/read_file.h"

namespace qrp::agent {
namespace {

constexpr const char* Code = "AgentCoreConfigError";

} // namespace

Result<std::string> readAgentCoreConfig(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) {
    return Fail(NewServiceError(Code, "failed to open file", content.error()));
  }
  auto doc = ParseFirstJSONValue(*content);
  if (!doc) {
    return Fail(NewServiceError(Code, "failed to decode file", doc.error()));
  }
  // A top-level null passes like an object; arrays, strings, numbers and booleans are refused by
  // kind.
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(
        NewServiceError(Code, "failed to decode file",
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
  auto content = ReadWholeFile(path);
  if (!content) {
    return Fail(NewServiceError(Code, "failed to read key password file", content.error()));
  }
  std::string& password = *content;
  std::size_t keep = password.size();
  // Drops one LF or one CRLF: "pw\r\n" keeps 2 of 4 bytes, "pw\n\n" keeps "pw\n", and a CR without
  // an LF stays.
  if (keep > 0 && password[keep - 1] == '\n') {
    --keep;
    if (keep > 0 && password[keep - 1] == '\r') {
      --keep;
    }
  }
  // The wipe in NewDefaultService covers only size() bytes, so the tail is cleared before resize
  // puts it out of reach.
  if (keep < password.size()) {
    OPENSSL_cleanse(password.data() + keep, password.size() - keep);
    password.resize(keep);
  }
  return std::move(*content);
}

} // namespace qrp::agent
