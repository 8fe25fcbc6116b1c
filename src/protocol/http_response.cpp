// Serialising a protocol response as an HTTP/1.1 message whose body ends with the stream.
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <new>
#include <optional>
#include <vector>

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

namespace {

// A body that knows its length goes out as it is read, in blocks, after a Content-Length that
// lets the reader tell a body that broke off from a whole one.
constexpr std::size_t kBodyBlock = std::size_t{256} * 1024;

ErrorPtr streamBody(Reader& body, std::uint64_t size, std::vector<char>& block, Writer& out) {
  std::uint64_t sent = 0;
  for (;;) {
    auto n = body.Read(block);
    if (!n) {
      return Errorf("response body broke off after %d of %d bytes: %w", sent, size, n.error());
    }
    if (*n == 0) {
      break;
    }
    if (*n > size - sent) {
      return Errorf("response body is longer than its %d bytes", size);
    }
    if (ErrorPtr err = out.Write(std::string_view(block.data(), *n))) {
      return err;
    }
    sent += *n;
  }
  if (sent != size) {
    return Errorf("response body ended after %d of its %d bytes", sent, size);
  }
  return nullptr;
}

ErrorPtr serialize(Response& response, Writer& out);

} // namespace

ErrorPtr responseSerializeRaw(Response& response, Writer& out) {
  try {
    return serialize(response, out);
  } catch (const std::bad_alloc&) {
    // Before the head is written: nothing goes out, and the caller learns why.
    return NewError("out of memory while writing the response");
  }
}

namespace {

ErrorPtr serialize(Response& response, Writer& out) {
  Headers headers;
  for (const auto& [name, values] : response.Headers.All()) {
    if (!isFramingHeader(name)) {
      headers.SetKeyValues(name, values);
    }
  }
  headers.SetKeyValue(HeaderRequestID, response.TransactionID);
  const int status = response.Status;
  if (status < 100 || status > 999) {
    return Errorf("invalid response status %d", status);
  }
  bool streamed = false;
  std::uint64_t streamedSize = 0;
  if (response.Body) {
    if (const auto size = response.Body->Size()) {
      streamed = true;
      streamedSize = *size;
    }
  }
  // A body of unknown length is read whole before anything is written, so that a failing read
  // leaves no half response; a body held in memory (as most handlers' are) is written from where
  // it lies.
  std::string readBody;
  std::string_view body;
  std::vector<char> block; // everything is allocated before the first byte is written
  if (streamed) {
    block.resize(kBodyBlock);
    headers.SetKeyValue("Content-Length", std::to_string(streamedSize));
  } else if (auto* held = dynamic_cast<StringReader*>(response.Body.get())) {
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
  if (streamed) {
    return streamBody(*response.Body, streamedSize, block, out);
  }
  if (body.empty()) {
    return nullptr;
  }
  return out.Write(body);
}

} // namespace

} // namespace qrp::protocol
