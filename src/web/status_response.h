// JSON status responses of the handlers: the record's JSON as a "text/json" body with the
// broker path, the persist flag "true", the status and the transaction identifier. Building
// one never fails; the response is logged at Debug level. An ExecutionResult's body announces
// its length, so that the transport sends it with "Content-Length".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "task/execution_result.h"

namespace qrp::web {

// Raw bytes sent as a JSON string holding their Base64 form.
struct ByteString {
  std::string bytes;
};

[[nodiscard]] protocol::Response createStatusResponse(std::string_view transactionID,
                                                      std::string_view brokerPath,
                                                      const task::ExecutionResult& record,
                                                      protocol::ResponseStatus status);
// The same from a record used up on the way, whose console output is cut to what `budget`
// leaves after the result files (a Warn line says so). The body is written as the transport
// reads it, with its length (task::ExecutionResultStream): result files held open are encoded
// on the way, and nothing of the answer is held whole.
[[nodiscard]] protocol::Response createStatusResponse(std::string_view transactionID,
                                                      std::string_view brokerPath,
                                                      task::ExecutionResult&& record,
                                                      protocol::ResponseStatus status,
                                                      std::uint64_t budget);
[[nodiscard]] protocol::Response createStatusResponse(std::string_view transactionID,
                                                      std::string_view brokerPath,
                                                      const ByteString& record,
                                                      protocol::ResponseStatus status);

} // namespace qrp::web
