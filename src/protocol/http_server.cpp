// Receiving a request and routing it.
#include "protocol/http_server.h"

namespace qrp::protocol {

Result<Request> ServerHTTP::ReceiveRequest() {
  auto parsed = ParseRequestHead(reqStream_);
  if (!parsed) {
    return Fail(parsed.error());
  }
  // A target whose path cannot be decoded is a malformed request, routes or not.
  auto path = DecodedTargetPath(parsed->Target);
  if (!path) {
    return Fail(path.error());
  }
  Request request = newRequestFrom(std::move(*parsed));
  if (muxRouter_) {
    for (const RouterEntry& entry : *muxRouter_) {
      if (auto vars = entry.tpl.Match(*path)) {
        request.Route = entry.route;
        request.PathParams = std::move(*vars);
        break;
      }
    }
  }
  return request;
}

void ServerHTTP::RegisterRoutes(std::span<const Route* const> routes) {
  if (!muxRouter_) {
    muxRouter_ = std::make_unique<std::vector<RouterEntry>>();
    muxRouter_->reserve(routes.size());
  }
  for (const Route* route : routes) {
    if (route != nullptr) {
      muxRouter_->push_back(RouterEntry{PathTemplate(route->Path), route});
    }
  }
}

ErrorPtr ServerHTTP::SendResponse(Response& response) {
  return responseSerializeRaw(response, *resStream_);
}

void ServerHTTP::SetReqRespStream(ReaderPtr reqStream, WriterPtr resStream) {
  reqStream_ = std::move(reqStream);
  resStream_ = std::move(resStream);
}

std::unique_ptr<Server> ServerHTTPFactory::GetServer(ReaderPtr reader, WriterPtr writer) const {
  return std::make_unique<ServerHTTP>(std::move(reader), std::move(writer));
}

Request newRequestFrom(ParsedRequest parsed) {
  Request request = NewRequest();
  request.Path = std::move(parsed.Target);
  request.Body = std::move(parsed.Body);
  request.Headers = std::move(parsed.Headers);
  return request;
}

} // namespace qrp::protocol
