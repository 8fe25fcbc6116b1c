// qrp::testing::LocalHttpServer: an HTTP/1.1 server on 127.0.0.1 with an ephemeral port,
// served by one background thread, for tests that download. It lives as long as the object.
//
//   LocalHttpServer server;
//   server.Serve("/a.tar.bz2", {.file = archivePath});            // streamed from disk
//   server.Serve("/missing", {.status = 404, .body = "no such file"});
//   server.Redirect("/old", "/a.tar.bz2");                         // 302 Location: /old -> ...
//   std::string url = server.Url("/a.tar.bz2");                   // http://127.0.0.1:PORT/...
//
// Requests for a path without a route get 404 with the body "404 page not found". The query
// part of a request target is ignored when routes are matched. Routes may be added or replaced
// while the server runs. Keep-alive is honoured.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrp::testing {

struct HttpRoute {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {}; // added to the response
  std::string body = {};
  std::string file = {}; // when set, the body is this file's content, streamed
  // When set: the response announces a body larger than `body`, sends `body` and then nothing
  // more until the client gives up or the server stops (a stalled transfer).
  bool stall = false;
};

class LocalHttpServer {
public:
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  void Serve(std::string path, HttpRoute route);
  // Answers `path` with `status` and "Location: location" (a path or a full URL).
  void Redirect(std::string path, std::string location, int status = 302);

  [[nodiscard]] std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" followed by path.
  [[nodiscard]] std::string Url(std::string_view path) const;
  // How many requests for path have been answered or are being answered.
  [[nodiscard]] int Hits(std::string_view path) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace qrp::testing
