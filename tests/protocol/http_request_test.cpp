// Receiving a request: parsing, body framing, lazy body reading and route matching.
#include <gtest/gtest.h>

#include "protocol/http_server.h"
#include "stream_fakes.h"
#include "support/error_matchers.h"

namespace qrp::protocol {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;
using testing::PieceReader;

Result<Request> receive(std::string input, std::vector<const Route*> routes = {},
                        std::size_t piece = 4096) {
  ServerHTTP server(std::make_shared<PieceReader>(std::move(input), piece),
                    std::make_shared<StringWriter>());
  if (!routes.empty()) {
    server.RegisterRoutes(std::span<const Route* const>(routes));
  }
  return server.ReceiveRequest();
}

std::string readBody(Request& r) {
  if (!r.Body) {
    return "<none>";
  }
  auto text = ReadAll(*r.Body);
  return text ? *text : "<error: " + text.error()->Text() + ">";
}

TEST(ReceiveRequestTest, ContentLengthBody) {
  auto r = receive("POST /rpa/execute HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Path, "/rpa/execute");
  EXPECT_EQ(r->Headers.GetKeyValue("Content-Length"), "3");
  EXPECT_EQ(readBody(*r), "abc");
  EXPECT_TRUE(r->Params.empty());
  EXPECT_EQ(r->TransactionID, "");
  EXPECT_EQ(r->Route, nullptr);
}

TEST(ReceiveRequestTest, BodyFraming) {
  const struct {
    const char* name;
    std::string input;
    std::string body;
  } cases[] = {
      {"no length", "GET /x HTTP/1.1\r\nHost: h\r\n\r\ntrailing bytes", ""},
      {"zero length", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"chunked",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n",
       "Wikipedia"},
      {"length bounds the body", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef", "ab"},
      {"HTTP/1.0", "POST /x HTTP/1.0\r\nContent-Length: 1\r\n\r\nz", "z"},
  };
  for (const auto& c : cases) {
    // One byte at a time as well as whole: framing must not depend on how input arrives.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      auto r = receive(c.input, {}, piece);
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(readBody(*r), c.body) << c.name << " piece " << piece;
      // The body ends once; later reads keep reporting the end.
      char extra[8];
      auto again = r->Body->Read(extra);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u) << c.name;
    }
  }
}

TEST(ReceiveRequestTest, TrailersAreNotHeaders) {
  auto r = receive("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "1\r\na\r\n0\r\nX-Late: 1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(readBody(*r), "a");
  EXPECT_FALSE(r->Headers.Has("X-Late"));
}

TEST(ReceiveRequestTest, HeadersAreCanonicalWithHostRemoved) {
  auto r = receive("POST /x HTTP/1.1\r\nhost: example\r\nx-request-id: 42\r\n"
                   "tessarine-plugin-task-input:   abc==  \r\nACCEPT: a\r\naccept: b\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Headers.GetKeyValue("X-Request-Id"), "42");
  EXPECT_EQ(r->Headers.GetKeyValue("Tessarine-Plugin-Task-Input"), "abc==");
  EXPECT_EQ(r->Headers.GetKeyValues("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r->Headers.Has("Host"));
  EXPECT_FALSE(r->Headers.Has("host"));
  EXPECT_EQ(r->Headers.All().size(), 3u);
}

TEST(ReceiveRequestTest, MalformedInputFails) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"partial head", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n"},
      {"garbage", "this is not http\r\n\r\n"},
      {"bad version", "GET /x HTTP/x.y\r\n\r\n"},
      {"bad length", "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"conflicting lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n"},
      {"not a request URI", "GET a/b HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = receive(c.input);
    ASSERT_FALSE(r) << c.name;
    ASSERT_NE(r.error(), nullptr) << c.name;
    EXPECT_FALSE(r.error()->Text().empty()) << c.name;
  }
}

TEST(ReceiveRequestTest, EmptyInputIsEndOfStream) {
  auto r = receive("");
  ASSERT_FALSE(r);
  EXPECT_THAT(r, ErrorIs(ErrEndOfStream));
  EXPECT_EQ(r.error()->Text(), "end of stream");
}

TEST(ReceiveRequestTest, SourceErrorIsReturned) {
  ServerHTTP server(std::make_shared<testing::BrokenReader>("POST /x HT"),
                    std::make_shared<StringWriter>());
  auto r = server.ReceiveRequest();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Text(), "read: connection reset");
}

TEST(ReceiveRequestTest, TruncatedBodyFailsOnReadAndStaysFailed) {
  for (const std::string input :
       {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    auto r = receive(input);
    ASSERT_TRUE(r);
    auto first = ReadAll(*r->Body);
    ASSERT_FALSE(first) << input;
    char buf[4];
    auto again = r->Body->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
  }
}

TEST(ReceiveRequestTest, BodyIsReadOnlyOnDemand) {
  const std::string body(100000, 'b');
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  auto source = std::make_shared<PieceReader>(head + body, 1 << 20);
  ServerHTTP server(source, std::make_shared<StringWriter>());
  auto r = server.ReceiveRequest();
  ASSERT_TRUE(r);
  // One 4096-byte read holds the whole head; nothing more is taken before the body is read.
  EXPECT_EQ(source->Taken(), 4096u);
  char small[10];
  ASSERT_TRUE(r->Body->Read(small));
  EXPECT_LE(source->Taken(), 2u * 4096u);
  std::string rest = readBody(*r);
  EXPECT_EQ(rest.size() + 10, body.size());
}

TEST(ReceiveRequestTest, HugeHeaderAndHugeBodies) {
  // Tasks travel in a header of megabytes or a body of tens of megabytes.
  const std::string task(6 << 20, 'Q');
  auto r = receive("POST /x HTTP/1.1\r\nTessarine-Plugin-Task-Input: " + task +
                   "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Headers.GetKeyValue("Tessarine-Plugin-Task-Input"), task);

  const std::string body(40 << 20, 'B');
  auto big = receive("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
  ASSERT_TRUE(big);
  EXPECT_TRUE(readBody(*big) == body);

  std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1 << 20, 'C');
  for (int i = 0; i < 20; ++i) {
    chunked += "100000\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto chunks = receive(chunked);
  ASSERT_TRUE(chunks);
  const std::string got = readBody(*chunks);
  EXPECT_EQ(got.size(), 20u << 20);
  EXPECT_EQ(got.find_first_not_of('C'), std::string::npos);
}

// Routing ---------------------------------------------------------------------------------

Route route(std::string path) {
  return Route{std::move(path), [](Request&) { return std::pair<Response, ErrorPtr>(); }};
}

TEST(RoutingTest, MatchesTheDecodedPathExactly) {
  const Route execute = route("/rpa/execute");
  const Route install = route("/rpa/install");
  const struct {
    std::string target;
    const Route* want;
  } cases[] = {
      {"/rpa/execute", &execute},
      {"/rpa/execute?x=1", &execute},
      {"/rpa/install", &install},
      {"/rpa/exec%75te", &execute},
      {"http://agent:80/rpa/execute?y", &execute},
      {"/rpa/execute/", nullptr},
      {"/RPA/execute", nullptr},
      {"//rpa/execute", nullptr},
      {"/rpa//execute", nullptr},
      {"/rpa/execute%2F", nullptr},
      {"/rpa", nullptr},
      {"*", nullptr},
  };
  for (const auto& c : cases) {
    auto r = receive("DELETE " + c.target + " HTTP/1.1\r\n\r\n", {&execute, &install});
    ASSERT_THAT(r, IsOk()) << c.target;
    EXPECT_EQ(r->Route, c.want) << c.target;
    EXPECT_EQ(r->Path, c.target);
    EXPECT_TRUE(r->PathParams.empty());
  }
}

TEST(RoutingTest, FirstRegistrationWinsAndBadTemplatesNeverMatch) {
  const Route first = route("/same");
  const Route second = route("/same");
  const Route relative = route("same");
  const Route empty = route("");
  auto r = receive("GET /same HTTP/1.1\r\n\r\n", {&relative, &empty, &first, &second});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Route, &first);

  auto none = receive("GET / HTTP/1.1\r\n\r\n", {&empty, &relative});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Route, nullptr);
}

TEST(RoutingTest, RoutesRegisteredInSeveralCallsKeepTheirOrder) {
  const Route a = route("/a");
  const Route b = route("/a");
  ServerHTTP server(NewStringReader("GET /a HTTP/1.1\r\n\r\n"), std::make_shared<StringWriter>());
  server.RegisterRoutes({&a});
  server.RegisterRoutes({&b});
  auto r = server.ReceiveRequest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Route, &a);
}

TEST(RoutingTest, TemplateVariablesAreCaptured) {
  const Route job = route("/jobs/{id}/logs");
  const Route num = route("/n/{n}.json");
  const Route patterned = route("/p/{n:[0-9]+}"); // patterns are not offered: never matches
  const Route broken = route("/b/{x");
  const struct {
    std::string target;
    const Route* want;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"/jobs/7/logs", &job, {{"id", "7"}}},
      {"/jobs/a%20b/logs", &job, {{"id", "a b"}}},
      {"/jobs//logs", nullptr, {}},
      {"/jobs/1/2/logs", nullptr, {}},
      {"/n/123.json", &num, {{"n", "123"}}},
      {"/n/a.b.json", &num, {{"n", "a.b"}}},
      {"/n/.json", nullptr, {}},
      {"/p/123", nullptr, {}},
      {"/jobs/" + std::string(1 << 20, 'a') + "/logs", &job, {{"id", std::string(1 << 20, 'a')}}},
      {"/jobs/" + std::string(1 << 20, 'a') + "/log", nullptr, {}},
      {"/b/%7Bx", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto r = receive("GET " + c.target + " HTTP/1.1\r\n\r\n", {&job, &num, &patterned, &broken});
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->Route, c.want) << c.target;
    EXPECT_EQ(r->PathParams, c.params) << c.target;
  }
}

} // namespace
} // namespace qrp::protocol
