// The interface of a protocol transport: one request in, one response out per process.
#pragma once

#include <initializer_list>
#include <span>

#include "base/error.h"
#include "protocol/message.h"
#include "protocol/stream.h"

namespace qrp::protocol {

class Server {
public:
  virtual ~Server() = default;

  // Reads and parses the request and matches its path against the registered routes.
  [[nodiscard]] virtual Result<Request> ReceiveRequest() = 0;
  // Adds routes in matching order; the routes must outlive the server's requests.
  virtual void RegisterRoutes(std::span<const Route* const> routes) = 0;
  void RegisterRoutes(std::initializer_list<const Route*> routes) {
    RegisterRoutes(std::span<const Route* const>(routes.begin(), routes.size()));
  }
  // Writes the response; returns the error that stopped it.
  [[nodiscard]] virtual ErrorPtr SendResponse(Response& response) = 0;
  virtual void SetReqRespStream(ReaderPtr reqStream, WriterPtr resStream) = 0;
};

} // namespace qrp::protocol
