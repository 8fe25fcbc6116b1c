/*
 * Runs a small asynchronous HTTP server on one background thread. The constructor binds the
 * socket, queues the first accept and starts the thread; each accepted connection becomes a
 * Session that reads a request, looks up its route and answers, then reads again or ends. The
 * tests' threads and the server thread meet in the route table and the hit counts, which a mutex
 * guards. The port is written before the thread starts and not changed afterwards, so it is read
 * without the lock.
 */
#include "support/http_server.h"

#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace qrp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LocalHttpServer::Impl {
  // Declared before the acceptor, which is built on it and must be destroyed before it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  // Guards routes and hits; mutable so that the const Hits() can lock it.
  mutable std::mutex mu;
  std::map<std::string, HttpRoute, std::less<>> routes;
  std::map<std::string, int, std::less<>> hits;
  std::thread thread;

  // The route for a request target and its hit counted; nullopt for an unknown path.
  std::optional<HttpRoute> take(std::string_view target) {
    // Without a '?' find gives npos and substr keeps the whole target; "/a?x=1" becomes "/a".
    const std::string_view path = target.substr(0, target.find('?'));
    std::lock_guard lock(mu);
    // Counted before the lookup, so requests answered with 404 show up in Hits() too.
    ++hits[std::string(path)];
    auto it = routes.find(path);
    if (it == routes.end()) {
      return std::nullopt;
    }
    // Returned as a copy, so Serve() may replace the route while a session is still sending the
    // old one.
    return it->second;
  }

  void accept();
};

namespace {

// Owned by its pending handlers alone: each captures a shared_ptr to the session. A handler that
// starts no further operation lets the last reference go, which closes the connection.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, LocalHttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void Start() { read(); }

private:
  void read() {
    // Each request is read into a fresh message, so no headers or body of the previous one remain.
    // buffer_ is kept on purpose, as it may already hold the start of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) {
                         self->respond();
                       }
                     });
  }

  template <class Response> void send(const std::shared_ptr<Response>& response) {
    // async_write only refers to the message, so the handler holds response until the write has
    // ended.
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (!ec && response->keep_alive()) {
                          self->read();
                        } else {
                          beast::error_code ignored;
                          // NOLINTNEXTLINE(bugprone-unused-return-value): the session ends anyway
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        }
                      });
  }

  // Copies the client's version and keep-alive wish, on which send() later bases its choice to
  // read again. A header name listed twice in the route keeps its last value, as set() replaces.
  template <class Response> void prepare(Response& response, const HttpRoute& route) {
    response.result(static_cast<unsigned>(route.status));
    response.version(request_.version());
    response.keep_alive(request_.keep_alive());
    for (const auto& [name, value] : route.headers) {
      response.set(name, value);
    }
  }

  void respond() {
    auto route = server_.take(std::string_view(request_.target().data(), request_.target().size()));
    if (!route) {
      route = HttpRoute{.status = 404, .body = "404 page not found"};
    }
    // Tested before the file, so a stalling route sends only its body text.
    if (route->stall) {
      stall(*route);
      return;
    }
    if (!route->file.empty()) {
      auto response = std::make_shared<http::response<http::file_body>>();
      prepare(*response, *route);
      beast::error_code ec;
      response->body().open(route->file.c_str(), beast::file_mode::scan, ec);
      // The test fails and no answer is sent: with no handler pending the session ends and the
      // client sees the connection close.
      if (ec) {
        ADD_FAILURE() << "cannot serve " << route->file << ": " << ec.message();
        return;
      }
      // Needs the opened body, because it takes Content-Length from the file's size.
      response->prepare_payload();
      send(response);
      return;
    }
    auto response = std::make_shared<http::response<http::string_body>>();
    prepare(*response, *route);
    response->body() = route->body;
    response->prepare_payload();
    send(response);
  }

  // Announces a body one mebibyte longer than what is sent, sends the part, then waits for the
  // client to go away.
  void stall(const HttpRoute& route) {
    // Built by hand because the length is deliberately untrue: a 5-byte body is announced as 5 +
    // 1048576 = 1048581 bytes. The route's headers are not sent here.
    auto text = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(route.status) + " Stalled\r\nContent-Length: " +
        std::to_string(route.body.size() + (1u << 20)) + "\r\n\r\n" + route.body);
    asio::async_write(stream_, asio::buffer(*text),
                      [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                        if (!ec) {
                          self->waitForClose();
                        }
                      });
  }

  // Discards whatever arrives and reads again until an error, such as the client closing. The
  // pending read is what keeps the session, and so the connection, alive.
  void waitForClose() {
    auto sink = std::make_shared<std::array<char, 4096>>();
    stream_.socket().async_read_some(
        asio::buffer(*sink), [self = shared_from_this(), sink](beast::error_code ec, std::size_t) {
          if (!ec) {
            self->waitForClose();
          }
        });
  }

  beast::tcp_stream stream_;
  LocalHttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

} // namespace

void LocalHttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      return; // the acceptor was closed
    }
    // All handlers run on the single server thread, so sessions need no locking of their own
    // state.
    std::make_shared<Session>(std::move(socket), *this)->Start();
    accept();
  });
}

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free one; the real number is read back after binding.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  try {
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    ADD_FAILURE() << "local HTTP server cannot listen: " << e.code().message();
    // The port stays 0 and no thread is started, which the destructor allows for with joinable().
    return;
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must be queued before the thread starts: run() returns at once when there is no work. Clients
  // may connect before the thread runs, as the socket is already listening.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

LocalHttpServer::~LocalHttpServer() {
  // Stopping ends run() even with stalled sessions pending; the join then makes sure no handler
  // still uses Impl when it is freed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

void LocalHttpServer::Serve(std::string path, HttpRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(route);
}

void LocalHttpServer::Redirect(std::string path, std::string location, int status) {
  Serve(std::move(path),
        HttpRoute{.status = status, .headers = {{"Location", std::move(location)}}});
}

std::uint16_t LocalHttpServer::Port() const {
  return impl_->port;
}

std::string LocalHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int LocalHttpServer::Hits(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

} // namespace qrp::testing
