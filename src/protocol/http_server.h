// The HTTP/1.1 transport of the plugin protocol over a pair of byte streams: it parses one
// request, matches its path against the registered routes, and writes one response with
// "Connection: close" whose body ends with the stream.
//
// Failures: ReceiveRequest returns the parser's error (ErrEndOfStream for empty input);
// SendResponse writes nothing when a response body of unknown length cannot be read, stops short
// of the announced length when a streamed body breaks off, and returns the stream's write error
// otherwise.
#pragma once

#include <memory>
#include <vector>

#include "protocol/http_request_parser.h"
#include "protocol/route_matcher.h"
#include "protocol/server.h"

namespace qrp::protocol {

class ServerHTTP final : public Server {
public:
  ServerHTTP(ReaderPtr reqStream, WriterPtr resStream)
      : reqStream_(std::move(reqStream)), resStream_(std::move(resStream)) {}

  using Server::RegisterRoutes;
  [[nodiscard]] Result<Request> ReceiveRequest() override;
  void RegisterRoutes(std::span<const Route* const> routes) override;
  [[nodiscard]] ErrorPtr SendResponse(Response& response) override;
  void SetReqRespStream(ReaderPtr reqStream, WriterPtr resStream) override;

private:
  struct RouterEntry {
    PathTemplate tpl;
    const Route* route = nullptr;
  };

  ReaderPtr reqStream_;
  WriterPtr resStream_;
  // The router entries in matching order, each with the protocol route it stands for.
  std::unique_ptr<std::vector<RouterEntry>> muxRouter_;
};

struct ServerHTTPFactory {
  [[nodiscard]] std::unique_ptr<Server> GetServer(ReaderPtr reader, WriterPtr writer) const;
};

// The protocol request for a parsed HTTP request: Path is the target as received, the body is
// the parsed body stream, Params is empty and TransactionID stays empty.
[[nodiscard]] Request newRequestFrom(ParsedRequest parsed);

// Writes the response as an HTTP/1.1 message: status line with the reason phrase,
// "Connection: close", the headers in ascending byte order of their names with "X-Request-Id"
// set to the response's TransactionID, an empty line and the body. A body of unknown length is
// read whole before the first byte is written, and the message ends with the stream; a body
// that knows its length (Reader::Size) is written as it is read, after a "Content-Length"
// header, and a read that fails on the way stops the message short of that length.
[[nodiscard]] ErrorPtr responseSerializeRaw(Response& response, Writer& out);

} // namespace qrp::protocol
