// The install and uninstall handlers: bring micromamba and the base environment in step with
// the configuration, or remove micromamba. Only the transaction identifier is taken from the
// request (its body is never read).
//
// Success: 200 with the CondaInstallResult JSON, Base64-encoded inside double quotes.
// Failure: 500 with the error's text as a plain body, broker path "/errors", persist "false";
// the error is returned with the response.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "protocol/message.h"
#include "web/folder_check.h"

namespace qrp::web {

// The environment manager's installation operations.
class Conda {
public:
  virtual ~Conda() = default;
  [[nodiscard]] virtual ErrorPtr Install(std::string_view transaction) = 0;
  [[nodiscard]] virtual ErrorPtr Uninstall(std::string_view transaction) = 0;
};

// The current time (UTC). Replaceable for tests.
extern std::function<std::chrono::system_clock::time_point()> currentTimeUTC;

struct CondaInstallResult {
  int ResultCode = 0;                                 // "resultCode"
  std::string ErrorMessage;                           // "errorMessage", always written
  std::chrono::system_clock::time_point TimestampUTC; // "timestampUTC", RFC 3339 in UTC
  std::string MessageType;                            // "messageType": the request's
};

// The record's "messageType" for each request.
inline constexpr std::string_view kInstallMessage = "install";
inline constexpr std::string_view kUninstallMessage = "uninstall";

// Compact JSON, keys in the order of the record.
[[nodiscard]] std::string CondaInstallResultJSON(const CondaInstallResult& result);

[[nodiscard]] CondaInstallResult formResponseForInstall(const ErrorPtr& err, int resultCode,
                                                        std::string_view messageType);

class CondaHandler {
public:
  // `check` runs first in every request; its error is answered like a failed install.
  explicit CondaHandler(std::shared_ptr<Conda> conda, FolderCheck check = {})
      : conda_(std::move(conda)), check_(std::move(check)) {}

  [[nodiscard]] std::pair<protocol::Response, ErrorPtr> Install(protocol::Request& request);
  [[nodiscard]] std::pair<protocol::Response, ErrorPtr> Uninstall(protocol::Request& request);

  [[nodiscard]] std::pair<protocol::Response, ErrorPtr>
  errorResponseForInstall(std::string_view transactionID, const ErrorPtr& err) const;

private:
  [[nodiscard]] ErrorPtr refusal() const { return check_ ? check_() : nullptr; }

  std::shared_ptr<Conda> conda_;
  FolderCheck check_;
};

[[nodiscard]] std::shared_ptr<CondaHandler> NewCondaHandler(std::shared_ptr<Conda> conda,
                                                            FolderCheck check = {});

} // namespace qrp::web
