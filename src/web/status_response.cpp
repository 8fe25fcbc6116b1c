// createStatusResponse: JSON body, success-response headers, one Debug line.
#include "web/status_response.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/transaction.h"
#include "log/log.h"
#include "task/result_stream.h"

namespace qrp::web {
namespace {

// The execute answer's JSON as the transport reads it: written as it is read, its length known.
class ResultBody final : public protocol::Reader {
public:
  ResultBody(task::ExecutionResult&& record, std::uint64_t budget)
      : stream_(std::move(record), budget) {}
  Result<std::size_t> Read(std::span<char> buffer) override { return stream_.Read(buffer); }
  std::optional<std::uint64_t> Size() const override { return stream_.Size(); }
  [[nodiscard]] bool Cut() const { return stream_.Cut(); }

private:
  task::ExecutionResultStream stream_;
};

// A JSON text held in memory that announces its length, as every execute answer does.
class SizedJSON final : public protocol::Reader {
public:
  explicit SizedJSON(std::string json) : size_(json.size()), json_(std::move(json)) {}
  Result<std::size_t> Read(std::span<char> buffer) override { return json_.Read(buffer); }
  std::optional<std::uint64_t> Size() const override { return size_; }

private:
  std::uint64_t size_;
  protocol::StringReader json_;
};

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
  auto response = protocol::CreateSuccessResponse({}, brokerPath, "true", status, transactionID);
  response.Body = std::make_shared<SizedJSON>(task::ExecutionResultJSON(record));
  log::PluginLog().Debug(CurrentTransaction(), "%s: Response details %+v", "RPA-PLUGIN", response);
  return response;
}

protocol::Response createStatusResponse(std::string_view transactionID, std::string_view brokerPath,
                                        task::ExecutionResult&& record,
                                        protocol::ResponseStatus status, std::uint64_t budget) {
  auto body = std::make_shared<ResultBody>(std::move(record), budget);
  if (body->Cut()) {
    log::PluginLog().Warn(CurrentTransaction(),
                          "the bot's console output was cut to fit the response's size limit");
  }
  auto response = protocol::CreateSuccessResponse({}, brokerPath, "true", status, transactionID);
  response.Body = std::move(body);
  log::PluginLog().Debug(CurrentTransaction(), "%s: Response details %+v", "RPA-PLUGIN", response);
  return response;
}

protocol::Response createStatusResponse(std::string_view transactionID, std::string_view brokerPath,
                                        const ByteString& record, protocol::ResponseStatus status) {
  return statusResponse(transactionID, brokerPath,
                        DumpJSONForWeb(nlohmann::json(Base64Encode(record.bytes))), status);
}

} // namespace qrp::web
