// The agent's side of the plugin protocol on the wire: building one HTTP/1.1 request and
// reading the plugin's HTTP/1.1 response, whose body runs to the end of the output.
//
//   std::string req = HttpRequest("POST", "/rpa/execute", {{"X-Request-Id", "r-1"}}, body);
//   HttpResponse res = ParseHttpResponse(run.out);
//   EXPECT_EQ(res.status, 200);
//   EXPECT_EQ(res.Header("Content-Type"), "text/json");
//
// A response that is not an HTTP/1.1 status line with headers is reported through `error`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrp::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Request line, Host, the headers in the given order, Content-Length of the body (when one is
// given), an empty line and the body.
[[nodiscard]] std::string HttpRequest(std::string_view method, std::string_view target,
                                      const HeaderList& headers, std::string_view body = {});

struct HttpResponse {
  std::string statusLine;
  int status = 0;
  HeaderList headers; // in the order sent, names as sent
  std::string body;
  std::string error; // empty when the response was well formed

  // The first value sent under exactly this name, or "" when there is none.
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
};

[[nodiscard]] HttpResponse ParseHttpResponse(std::string_view raw);

} // namespace qrp::testing
