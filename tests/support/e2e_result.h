// Reading the plugin's answer to an execute request: the JSON record in the body and the result
// files it returns in Base64.
//
//   const json result = ExecutionResult(res);
//   EXPECT_EQ(result.value("status", ""), "Success");
//   EXPECT_EQ(OutputFile(result, "result"), "42");
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/e2e_http.h"

namespace qrp::testing {

// The body as a JSON object; any other body fails the test and reads as an empty object.
[[nodiscard]] nlohmann::json ExecutionResult(const HttpResponse& res);

// The decoded content of an "executionOutput" field, or nullopt when it was not returned; a
// field that is not Base64 fails the test.
[[nodiscard]] std::optional<std::string> OutputFile(const nlohmann::json& result, const char* key);

} // namespace qrp::testing
