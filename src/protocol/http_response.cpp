// Serialising a protocol response as an HTTP/1.1 message whose body ends with the stream.
#include <boost/beast/http/status.hpp>

#include "base/format.h"
#include "base/trim.h"
#include "protocol/http_server.h"

namespace qrp::protocol {

namespace {

std::string reasonPhrase(int status) {
  namespace http = boost::beast::http;
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    return "status code " + std::to_string(status);
  }
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

// CR and LF become spaces so a value cannot start a new header line; then surrounding spaces
// and tabs are trimmed.
std::string cleanValue(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return std::string(TrimSpace(v, " \t"));
}

bool isFramingHeader(std::string_view name) {
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

} // namespace

ErrorPtr responseSerializeRaw(Response& response, Writer& out) {
  Headers headers;
  for (const auto& [name, values] : response.Headers.All()) {
    headers.SetKeyValues(name, values);
  }
  headers.SetKeyValue(HeaderRequestID, response.TransactionID);
  const int status = response.Status;
  if (status < 100 || status > 999) {
    return Errorf("invalid response status %d", status);
  }
  // The whole body is read before anything is written, so that a failing read leaves no half
  // response; a body held in memory (as every handler's is) is written from where it lies.
  std::string readBody;
  std::string_view body;
  if (auto* held = dynamic_cast<StringReader*>(response.Body.get())) {
    body = held->ReadRest();
  } else if (response.Body) {
    auto read = ReadAll(*response.Body);
    if (!read) {
      return read.error();
    }
    readBody = std::move(*read);
    body = readBody;
  }

  std::string head = Sprintf("HTTP/1.1 %s %s\r\n", std::to_string(status), reasonPhrase(status));
  head += "Connection: close\r\n";
  for (const auto& [name, values] : headers.All()) {
    if (isFramingHeader(name)) {
      continue;
    }
    for (const std::string& value : values) {
      head += name;
      head += ": ";
      head += cleanValue(value);
      head += "\r\n";
    }
  }
  head += "\r\n";
  if (ErrorPtr err = out.Write(head)) {
    return err;
  }
  if (body.empty()) {
    return nullptr;
  }
  return out.Write(body);
}

} // namespace qrp::protocol
