// Writing a response: the exact bytes, and what real HTTP clients make of them.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "protocol/http_server.h"
#include "stream_fakes.h"
#include "support/error_matchers.h"

namespace qrp::protocol {
namespace {

using ::qrp::testing::IsOk;

std::string serialize(Response r) {
  StringWriter out;
  ErrorPtr err = responseSerializeRaw(r, out);
  EXPECT_THAT(err, IsOk());
  return out.Data();
}

TEST(ResponseWriteTest, NotFoundResponseBytes) {
  Response r = CreateErrorResponse(404, "", NewError("ErrInvalidPluginPath"));
  r.TransactionID = "42";
  EXPECT_EQ(serialize(std::move(r)), "HTTP/1.1 404 Not Found\r\n"
                                     "Connection: close\r\n"
                                     "Content-Type: text/plain\r\n"
                                     "Tessarine-Plugin-Error-Code: ErrInvalidPluginPath\r\n"
                                     "X-Request-Id: 42\r\n"
                                     "\r\n"
                                     "ErrInvalidPluginPath");
}

TEST(ResponseWriteTest, ExecuteSuccessHeaderOrder) {
  Response r = CreateSuccessResponse("{\"status\":\"Success\"}", "/rpa/results", "true", 200, "tx");
  EXPECT_EQ(serialize(std::move(r)), "HTTP/1.1 200 OK\r\n"
                                     "Connection: close\r\n"
                                     "Content-Type: text/json\r\n"
                                     "Tessarine-Plugin-Broker-Path: /rpa/results\r\n"
                                     "Tessarine-Plugin-Persist-Data: true\r\n"
                                     "X-Request-Id: tx\r\n"
                                     "\r\n"
                                     "{\"status\":\"Success\"}");
}

TEST(ResponseWriteTest, HeaderRules) {
  Response r = NewResponse();
  r.Status = 400;
  r.Headers.SetKeyValues("b-lower", {"1"});
  r.Headers.SetKeyValues("X-Multi", {"one", "two"});
  r.Headers.SetKeyValues("X-Inject", {"evil\r\nSet-Cookie: x", "\t padded \t", "a\rb\nc"});
  r.Headers.SetKeyValues("X-Request-Id", {"stale", "values"});
  r.Headers.SetKeyValues("X-None", {});
  r.Headers.SetKeyValues("Content-Length", {"99"});
  r.Headers.SetKeyValues("Transfer-Encoding", {"chunked"});
  r.Headers.SetKeyValues("Trailer", {"X"});
  // The transaction identifier replaces any "X-Request-Id" header, even when empty.
  EXPECT_EQ(serialize(std::move(r)), "HTTP/1.1 400 Bad Request\r\n"
                                     "Connection: close\r\n"
                                     "X-Inject: evil  Set-Cookie: x\r\n"
                                     "X-Inject: padded\r\n"
                                     "X-Inject: a b c\r\n"
                                     "X-Multi: one\r\n"
                                     "X-Multi: two\r\n"
                                     "X-Request-Id: \r\n"
                                     "b-lower: 1\r\n"
                                     "\r\n");
}

TEST(ResponseWriteTest, StatusLines) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {500, "HTTP/1.1 500 Internal Server Error\r\n"},
      {201, "HTTP/1.1 201 Created\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
  };
  for (const auto& [status, line] : cases) {
    Response r = NewResponse();
    r.Status = status;
    EXPECT_TRUE(serialize(std::move(r)).starts_with(line)) << status;
  }
  for (int bad : {0, 99, 1000, -200}) {
    Response r = NewResponse();
    r.Status = bad;
    StringWriter out;
    EXPECT_NE(responseSerializeRaw(r, out), nullptr) << bad;
    EXPECT_EQ(out.Data(), "") << bad;
  }
}

TEST(ResponseWriteTest, FailuresOfTheStreams) {
  Response unreadable = NewResponse();
  unreadable.Body = std::make_shared<testing::BrokenReader>("partial");
  StringWriter out;
  ErrorPtr err = responseSerializeRaw(unreadable, out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "read: connection reset");
  EXPECT_EQ(out.Data(), "");

  Response ok = CreateSuccessResponse("x", "", "", 200, "");
  testing::BrokenWriter broken;
  err = responseSerializeRaw(ok, broken);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "write: broken pipe");
}

// A body that knows its length is sent as it is read, after a Content-Length of that length
// (in its sorted place among the headers; a handler's own framing headers never go out): a
// body that breaks off or comes out longer or shorter stops the message short, with the error.
TEST(ResponseWriteTest, StreamedBodyGoesOutWithItsLength) {
  class SizedReader final : public Reader {
  public:
    SizedReader(ReaderPtr inner, std::uint64_t size) : inner_(std::move(inner)), size_(size) {}
    Result<std::size_t> Read(std::span<char> buffer) override { return inner_->Read(buffer); }
    std::optional<std::uint64_t> Size() const override { return size_; }

  private:
    ReaderPtr inner_;
    std::uint64_t size_;
  };
  const std::string big(1000000, 'b');
  const std::string head = "HTTP/1.1 200 OK\r\n"
                           "Connection: close\r\n"
                           "Content-Length: 1000000\r\n"
                           "Content-Type: text/json\r\n"
                           "X-Request-Id: id\r\n"
                           "\r\n";
  struct Case {
    const char* name;
    ReaderPtr inner;
    std::uint64_t announced;
    std::string wantError; // empty: whole
    std::size_t wantBodyBytes;
  } cases[] = {
      {"whole, in small pieces", std::make_shared<testing::PieceReader>(big, 777), big.size(), "",
       big.size()},
      {"breaks off", std::make_shared<testing::BrokenReader>(big.substr(0, 300000)), big.size(),
       "response body broke off after 300000 of 1000000 bytes: read: connection reset", 300000},
      {"shorter than announced", NewStringReader(big.substr(0, 10)), big.size(),
       "response body ended after 10 of its 1000000 bytes", 10},
      {"longer than announced", NewStringReader(big + "x"), big.size(),
       "response body is longer than its 1000000 bytes", 786432},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = CreateSuccessResponse("", "", "", 200, "id");
    r.Headers.SetKeyValue("Content-Length", "5");
    r.Headers.SetKeyValue("Transfer-Encoding", "chunked");
    r.Body = std::make_shared<SizedReader>(c.inner, c.announced);
    StringWriter out;
    ErrorPtr err = responseSerializeRaw(r, out);
    if (c.wantError.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Text(), c.wantError);
    }
    ASSERT_TRUE(out.Data().starts_with(head)) << out.Data().substr(0, 200);
    EXPECT_EQ(out.Data().size() - head.size(), c.wantBodyBytes);
  }
}

TEST(ResponseWriteTest, SendResponseWritesToTheResponseStream) {
  auto first = std::make_shared<StringWriter>();
  auto second = std::make_shared<StringWriter>();
  ServerHTTP server(NewStringReader(""), first);
  server.SetReqRespStream(NewStringReader(""), second);
  Response r = CreateSuccessResponse("body", "", "", 200, "id");
  ASSERT_THAT(server.SendResponse(r), IsOk());
  EXPECT_EQ(first->Data(), "");
  EXPECT_TRUE(second->Data().ends_with("\r\n\r\nbody"));
}

// What a client makes of the message --------------------------------------------------------

// A body with bytes that framing mistakes would corrupt: CR LF, a blank line, NUL, high bytes.
const char kTricky[] = "line1\r\n\r\nHTTP/1.1 200 OK\r\n\x00\xff end";
const std::string kTrickyBody(kTricky, sizeof kTricky - 1);

Response trickyResponse() {
  Response r = CreateSuccessResponse(kTrickyBody, "/broker", "true", 500, "tx-1");
  r.Headers.SetKeyValue("X-Folded", "a\r\n b");
  return r;
}

TEST(ResponseClientTest, BeastResponseParserReadsItToTheEndOfTheStream) {
  namespace http = boost::beast::http;
  const std::string wire = serialize(trickyResponse());
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(wire), ec);
  ASSERT_FALSE(ec) << ec.message();
  if (!parser.is_done()) {
    used += parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message();
    parser.put_eof(ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  ASSERT_TRUE(parser.is_done());
  const auto& msg = parser.get();
  EXPECT_EQ(msg.result_int(), 500u);
  EXPECT_EQ(msg.reason(), "Internal Server Error");
  EXPECT_FALSE(msg.keep_alive());
  EXPECT_EQ(msg["X-Request-Id"], "tx-1");
  EXPECT_EQ(msg["X-Folded"], "a   b");
  EXPECT_EQ(msg["Tessarine-Plugin-Broker-Path"], "/broker");
  EXPECT_EQ(msg.body(), kTrickyBody);
}

TEST(ResponseClientTest, PythonHttpClientAcceptsIt) {
  const std::string wire = serialize(trickyResponse());
  const auto dir = std::filesystem::temp_directory_path();
  const auto file = dir / ("qrp_response_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(file, std::ios::binary);
    f << wire;
  }
  // http.client reads the response from a socket's file; a file on disk stands in for it.
  const std::string script =
      "import http.client, json, sys\n"
      "class Sock:\n"
      "    def makefile(self, mode, *a, **k): return open(sys.argv[1], 'rb')\n"
      "r = http.client.HTTPResponse(Sock())\n"
      "r.begin()\n"
      "body = r.read()\n"
      "print(json.dumps({'version': r.version, 'status': r.status, 'reason': r.reason,\n"
      "  'will_close': r.will_close, 'headers': r.getheaders(), 'body': body.hex()}))\n";
  const auto scriptFile = dir / ("qrp_client_" + std::to_string(::getpid()) + ".py");
  {
    std::ofstream f(scriptFile);
    f << script;
  }
  const std::string cmd = "/usr/bin/python3 '" + scriptFile.string() + "' '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  std::filesystem::remove(scriptFile);
  ASSERT_EQ(status, 0) << out;

  const auto got = nlohmann::json::parse(out);
  EXPECT_EQ(got["version"], 11);
  EXPECT_EQ(got["status"], 500);
  EXPECT_EQ(got["reason"], "Internal Server Error");
  EXPECT_EQ(got["will_close"], true);
  const nlohmann::json headers = nlohmann::json::array({
      {"Connection", "close"},
      {"Content-Type", "text/json"},
      {"Tessarine-Plugin-Broker-Path", "/broker"},
      {"Tessarine-Plugin-Persist-Data", "true"},
      {"X-Folded", "a   b"},
      {"X-Request-Id", "tx-1"},
  });
  EXPECT_EQ(got["headers"], headers);
  std::string hex;
  for (unsigned char c : kTrickyBody) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(got["body"], hex);
}

} // namespace
} // namespace qrp::protocol
