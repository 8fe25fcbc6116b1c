// Building protocol responses and finding a request's transaction identifier.
#include "protocol/message.h"

#include <array>

#include "base/base64.h"
#include "base/uuid.h"

namespace qrp::protocol {

namespace {

constexpr std::string_view kContentTypeJSON = "text/json";
constexpr std::string_view kContentTypeText = "text/plain";

} // namespace

Request NewRequest() {
  return Request{};
}

Response NewResponse() {
  return Response{};
}

void Response::SetError(ResponseStatus status, const ErrorPtr& err) {
  const std::string text = err ? err->Text() : std::string();
  Status = status;
  Headers.SetKeyValue(HeaderErrorCode, text);
  Headers.SetKeyValue(HeaderContentType, std::string(kContentTypeText));
  std::string body = text;
  if (Body) {
    // An error response must still go out when the old body breaks off; keep what arrived.
    std::string previous;
    std::array<char, 4096> chunk{};
    for (;;) {
      auto n = Body->Read(chunk);
      if (!n || *n == 0) {
        break;
      }
      previous.append(chunk.data(), *n);
    }
    body += "\nContent (Base64 Encoded):\n";
    body += Base64Encode(previous);
  }
  Body = NewStringReader(std::move(body));
}

Response CreateSuccessResponse(std::string body, std::string_view brokerPath,
                               std::string_view persist, ResponseStatus status,
                               std::string_view transactionID) {
  Response r = NewResponse();
  r.Body = NewStringReader(std::move(body));
  r.Headers.SetKeyValue(HeaderContentType, std::string(kContentTypeJSON));
  if (!brokerPath.empty()) {
    r.Headers.SetKeyValue(HeaderBrokerPath, std::string(brokerPath));
  }
  if (!persist.empty()) {
    r.Headers.SetKeyValue(HeaderPersistData, std::string(persist));
  }
  if (!transactionID.empty()) {
    r.Headers.SetKeyValue(HeaderRequestID, std::string(transactionID));
  }
  r.TransactionID = std::string(transactionID);
  r.Status = status;
  return r;
}

Response CreateErrorResponse(ResponseStatus status, std::string_view brokerPath,
                             const ErrorPtr& err) {
  Response r = NewResponse();
  r.SetError(status, err);
  if (!brokerPath.empty()) {
    r.Headers.SetKeyValue(HeaderBrokerPath, std::string(brokerPath));
  }
  return r;
}

Result<std::string> TransactionID(const Request& request) {
  std::string id = request.Headers.GetKeyValue(HeaderRequestID);
  if (!id.empty()) {
    return id;
  }
  if (!request.TransactionID.empty()) {
    return request.TransactionID;
  }
  return NewRandomUUID();
}

namespace {

void appendList(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += values[i];
  }
  out += ']';
}

void appendField(std::string& out, bool withNames, std::string_view name, std::string_view value,
                 bool first = false) {
  if (!first) {
    out += ' ';
  }
  if (withNames) {
    out += name;
    out += ':';
  }
  out += value;
}

std::string bodyText(const ReaderPtr& body) {
  return body ? "<stream>" : "<nil>";
}

} // namespace

std::string FormatValue(const Headers& headers, bool /*withFieldNames*/) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, values] : headers.All()) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += key;
    out += ':';
    appendList(out, values);
  }
  out += ']';
  return out;
}

std::string FormatValue(const Request& request, bool withNames) {
  std::string params = "map[";
  bool first = true;
  for (const auto& [key, values] : request.Params) {
    if (!first) {
      params += ' ';
    }
    first = false;
    params += key;
    params += ':';
    appendList(params, values);
  }
  params += ']';
  std::string pathParams = "map[";
  first = true;
  for (const auto& [key, value] : request.PathParams) {
    if (!first) {
      pathParams += ' ';
    }
    first = false;
    pathParams.append(key).append(":").append(value);
  }
  pathParams += ']';

  std::string out = "{";
  appendField(out, withNames, "Path", request.Path, true);
  appendField(out, withNames, "Headers", FormatValue(request.Headers, withNames));
  appendField(out, withNames, "Body", bodyText(request.Body));
  appendField(out, withNames, "Params", params);
  appendField(out, withNames, "Route", request.Route ? request.Route->Path : "<nil>");
  appendField(out, withNames, "PathParams", pathParams);
  appendField(out, withNames, "TransactionID", request.TransactionID);
  out += '}';
  return out;
}

std::string FormatValue(const Response& response, bool withNames) {
  std::string out = "{";
  appendField(out, withNames, "Headers", FormatValue(response.Headers, withNames), true);
  appendField(out, withNames, "Body", bodyText(response.Body));
  appendField(out, withNames, "Status", std::to_string(response.Status));
  appendField(out, withNames, "TransactionID", response.TransactionID);
  out += '}';
  return out;
}

} // namespace qrp::protocol
