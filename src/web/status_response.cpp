// createStatusResponse: JSON body, success-response headers, one Debug line.
#include "web/status_response.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/transaction.h"
#include "log/log.h"

namespace qrp::web {
namespace {

protocol::Response statusResponse(std::string_view transactionID, std::string_view brokerPath,
                                  std::string json, protocol::ResponseStatus status) {
  auto response =
      protocol::CreateSuccessResponse(std::move(json), brokerPath, "true", status, transactionID);
  log::PluginLog().Debug(CurrentTransaction(), "%s: Response details %+v", "RPA-PLUGIN", response);
  return response;
}

} // namespace

protocol::Response createStatusResponse(std::string_view transactionID, std::string_view brokerPath,
                                        const task::ExecutionResult& record,
                                        protocol::ResponseStatus status) {
  return statusResponse(transactionID, brokerPath, task::ExecutionResultJSON(record), status);
}

protocol::Response createStatusResponse(std::string_view transactionID, std::string_view brokerPath,
                                        task::ExecutionResult&& record,
                                        protocol::ResponseStatus status, std::uint64_t budget) {
  bool cut = false;
  std::string json = task::ExecutionResultJSON(std::move(record), budget, &cut);
  if (cut) {
    log::PluginLog().Warn(CurrentTransaction(),
                          "the bot's console output was cut to fit the response's size limit");
  }
  return statusResponse(transactionID, brokerPath, std::move(json), status);
}

protocol::Response createStatusResponse(std::string_view transactionID, std::string_view brokerPath,
                                        const ByteString& record, protocol::ResponseStatus status) {
  return statusResponse(transactionID, brokerPath,
                        DumpJSONForWeb(nlohmann::json(Base64Encode(record.bytes))), status);
}

} // namespace qrp::web
