// Reads the head of one HTTP/1.x request (request line and header fields) from a byte stream
// through a 4096-byte read buffer, and hands out the body as a stream that is parsed only as
// it is read (Content-Length or chunked framing; neither means an empty body).
//
// Field names are stored in canonical form and "Host" is left out; trailer fields after a
// chunked body are not headers and are dropped. The head may be arbitrarily large (a task can
// travel in a header of megabytes); the buffer grows only while one element does not fit.
//
// Failures: the parser's error; ErrEndOfStream when the stream ends before any byte; a body
// that ends early fails on the read that reaches the end, and stays failed.
#pragma once

#include <string>

#include "base/error.h"
#include "protocol/headers.h"
#include "protocol/stream.h"

namespace qrp::protocol {

// The stream ended before a request line began.
extern const ErrorPtr ErrEndOfStream;

struct ParsedRequest {
  std::string Method;
  std::string Target;
  int Version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
  protocol::Headers Headers;
  // Always present; reads the rest of the request from the source stream.
  ReaderPtr Body;
};

[[nodiscard]] Result<ParsedRequest> ParseRequestHead(ReaderPtr source);

} // namespace qrp::protocol
