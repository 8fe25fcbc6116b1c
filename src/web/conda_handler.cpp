// CondaHandler::Install and Uninstall; see conda_handler.h.
#include "web/conda_handler.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time_text.h"
#include "log/log.h"
#include "web/status_response.h"

namespace qrp::web {

std::function<std::chrono::system_clock::time_point()> currentTimeUTC = [] {
  return std::chrono::system_clock::now();
};

std::string CondaInstallResultJSON(const CondaInstallResult& result) {
  nlohmann::ordered_json j;
  j["resultCode"] = result.ResultCode;
  j["errorMessage"] = result.ErrorMessage;
  j["timestampUTC"] = FormatRFC3339Nano(result.TimestampUTC);
  j["messageType"] = result.MessageType;
  return DumpJSONForWeb(j);
}

CondaInstallResult formResponseForInstall(const ErrorPtr& err, int resultCode,
                                          std::string_view messageType) {
  CondaInstallResult r;
  r.ResultCode = resultCode;
  r.ErrorMessage = err ? err->Text() : std::string();
  r.TimestampUTC = currentTimeUTC();
  r.MessageType = std::string(messageType);
  return r;
}

std::shared_ptr<CondaHandler> NewCondaHandler(std::shared_ptr<Conda> conda, FolderCheck check) {
  return std::make_shared<CondaHandler>(std::move(conda), std::move(check));
}

std::pair<protocol::Response, ErrorPtr>
CondaHandler::errorResponseForInstall(std::string_view transactionID, const ErrorPtr& err) const {
  return {protocol::CreateSuccessResponse(err->Text(), "/errors", "false", 500, transactionID),
          err};
}

std::pair<protocol::Response, ErrorPtr> CondaHandler::Install(protocol::Request& request) {
  auto txn = protocol::TransactionID(request);
  if (!txn) {
    return errorResponseForInstall("", txn.error());
  }
  if (auto err = refusal()) {
    log::PluginLog().Error(*txn, "CondaInstallError", "%s", err->Text());
    return errorResponseForInstall(*txn, err);
  }
  if (auto err = conda_->Install(*txn)) {
    log::PluginLog().Error(*txn, "CondaInstallError", "%s", err->Text());
    return errorResponseForInstall(*txn, err);
  }
  // Writing this record as JSON cannot fail, so there is no marshalling error to report.
  const auto json = CondaInstallResultJSON(formResponseForInstall(nullptr, 0, kInstallMessage));
  protocol::Response response = createStatusResponse(*txn, "", ByteString{json}, 200);
  log::PluginLog().Info(*txn, "micromamba install finished successfully");
  return {std::move(response), nullptr};
}

std::pair<protocol::Response, ErrorPtr> CondaHandler::Uninstall(protocol::Request& request) {
  auto txn = protocol::TransactionID(request);
  if (!txn) {
    return errorResponseForInstall("", txn.error());
  }
  if (auto err = refusal()) {
    log::PluginLog().Error(*txn, "CondaUninstallError", "%s", err->Text());
    return errorResponseForInstall(*txn, err);
  }
  if (auto err = conda_->Uninstall(*txn)) {
    return errorResponseForInstall(*txn, err);
  }
  const auto json = CondaInstallResultJSON(formResponseForInstall(nullptr, 0, kUninstallMessage));
  protocol::Response response = createStatusResponse(*txn, "", ByteString{json}, 200);
  log::PluginLog().Info(*txn, "micromamba uninstall finished successfully");
  return {std::move(response), nullptr};
}

} // namespace qrp::web
