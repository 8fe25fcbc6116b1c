/*
 * Turns the plugin's HTTP answer into JSON and takes decoded result files out of it, failing the
 * running test on malformed content.
 */
#include "support/e2e_result.h"

#include <gtest/gtest.h>

#include "support/e2e_sandbox.h"

namespace qrp::testing {

using json = nlohmann::json;

json ExecutionResult(const HttpResponse& res) {
  // With exceptions off, unparsable text gives a discarded value, which is no object either.
  json body = json::parse(res.body, nullptr, false);
  if (!body.is_object()) {
    ADD_FAILURE() << "the body is not a JSON object: " << res.body;
    return json::object();
  }
  return body;
}

std::optional<std::string> OutputFile(const json& result, const char* key) {
  const json& out = result["executionOutput"];
  if (!out.is_object() || !out.contains(key)) {
    return std::nullopt;
  }
  auto decoded = DecodeBase64(out[key].get<std::string>());
  EXPECT_TRUE(decoded.has_value()) << key << " is not Base64";
  return decoded;
}

} // namespace qrp::testing
