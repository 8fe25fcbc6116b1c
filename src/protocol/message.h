// The transport-neutral messages of the plugin protocol: Request, Response, Route and the
// operations that build success and error responses and find a request's transaction
// identifier. Bodies are byte streams read at most once.
//
// Failures: TransactionID fails only when no random UUID can be made; the caller must then
// answer the request with that error instead of continuing without an identifier.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/headers.h"
#include "protocol/stream.h"

namespace qrp::protocol {

using Parameters = std::map<std::string, std::vector<std::string>>;
using ResponseStatus = int;

struct Route;

struct Request {
  // The request target as received (path, and "?" with the query when one was sent).
  std::string Path;
  protocol::Headers Headers;
  // May be null; reading it reads the rest of the request from the transport.
  ReaderPtr Body;
  Parameters Params;
  // The route whose path matched, or null; owned by whoever registered it.
  const protocol::Route* Route = nullptr;
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;
};

struct Response {
  protocol::Headers Headers;
  // May be null (no body).
  ReaderPtr Body;
  ResponseStatus Status = 200;
  // Sent as the "X-Request-Id" header by the transport.
  std::string TransactionID;

  // Turns the response into an error response: status, "Tessarine-Plugin-Error-Code" with the
  // error's text, "Content-Type" "text/plain", and a body of the error's text followed, when
  // there was a body, by "\nContent (Base64 Encoded):\n" and the Base64 of that body (read to
  // its end here; bytes read before a failing read are still encoded).
  void SetError(ResponseStatus status, const ErrorPtr& err);
};

// A handler always returns a response; the error is set as well when the request failed.
using HandleRoute = std::function<std::pair<Response, ErrorPtr>(Request&)>;

struct Route {
  // Path template that selects the route.
  std::string Path;
  HandleRoute Handle;
};

[[nodiscard]] Request NewRequest();
[[nodiscard]] Response NewResponse();

// A "text/json" response over body, with the broker path, persist flag and "X-Request-Id"
// headers set only when their values are not empty.
[[nodiscard]] Response CreateSuccessResponse(std::string body, std::string_view brokerPath,
                                             std::string_view persist, ResponseStatus status,
                                             std::string_view transactionID);

// A "text/plain" error response whose body is the error's text; its TransactionID is left
// empty for the caller to set.
[[nodiscard]] Response CreateErrorResponse(ResponseStatus status, std::string_view brokerPath,
                                           const ErrorPtr& err);

// The request's "X-Request-Id", else its TransactionID, else a new random UUID (a new one on
// every call; nothing is stored).
[[nodiscard]] Result<std::string> TransactionID(const Request& request);

// Text forms for "%v"/"%+v" in log lines. Bodies are shown as present or absent, never read.
[[nodiscard]] std::string FormatValue(const Headers& headers, bool withFieldNames);
[[nodiscard]] std::string FormatValue(const Request& request, bool withFieldNames);
[[nodiscard]] std::string FormatValue(const Response& response, bool withFieldNames);

} // namespace qrp::protocol
