#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "base/format.h"
#include "protocol/message.h"
#include "stream_fakes.h"

namespace qrp::protocol {
namespace {

std::string bodyOf(Response& r) {
  if (!r.Body) {
    return "<none>";
  }
  auto text = ReadAll(*r.Body);
  return text ? *text : "<read error>";
}

TEST(HeadersTest, GetAndSetKeepExactKeys) {
  Headers h;
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "");
  EXPECT_TRUE(h.GetKeyValues("X-Request-Id").empty());

  h.SetKeyValues("Accept", {"a", "b", "c"});
  h.SetKeyValue("Accept", "only");
  EXPECT_EQ(h.GetKeyValues("Accept"), std::vector<std::string>{"only"});

  h.SetKeyValues("Empty", {});
  EXPECT_EQ(h.GetKeyValue("Empty"), "");
  EXPECT_TRUE(h.Has("Empty"));

  h.AddKeyValue("Accept", "more");
  EXPECT_EQ(h.GetKeyValue("Accept"), "only");
  EXPECT_EQ(h.GetKeyValues("Accept").size(), 2u);
  // Keys are case-sensitive: the canonical form is the caller's business.
  EXPECT_EQ(h.GetKeyValue("accept"), "");
}

TEST(HeadersTest, CanonicalKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"tessarine-plugin-task-input", "Tessarine-Plugin-Task-Input"},
      {"CONTENT-TYPE", "Content-Type"},
      {"content-md5", "Content-Md5"},
      {"x--y", "X--Y"},
      {"-lead", "-Lead"},
      {"a1b-2c", "A1b-2c"},
      {"bad name", "bad name"}, // not a header token: unchanged
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  }
}

TEST(ResponseTest, ErrorResponseWithoutBodyIsTheErrorText) {
  Response r = CreateErrorResponse(404, "", NewError("ErrInvalidPluginPath"));
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(bodyOf(r), "ErrInvalidPluginPath");
  EXPECT_EQ(r.Headers.GetKeyValue("Tessarine-Plugin-Error-Code"), "ErrInvalidPluginPath");
  EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_FALSE(r.Headers.Has("Tessarine-Plugin-Broker-Path"));
  EXPECT_EQ(r.TransactionID, "");

  Response withBroker = CreateErrorResponse(500, "/errors", NewError("boom"));
  EXPECT_EQ(withBroker.Headers.GetKeyValue("Tessarine-Plugin-Broker-Path"), "/errors");
}

TEST(ResponseTest, SetErrorKeepsThePreviousBodyInBase64) {
  Response r = CreateSuccessResponse("abc", "/broker", "true", 200, "id-1");
  r.SetError(500, NewServiceError("CondaError", "failed"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(bodyOf(r), "code: CondaError, message: failed\nContent (Base64 Encoded):\nYWJj");
  EXPECT_EQ(r.Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(r.Headers.GetKeyValue("Tessarine-Plugin-Error-Code"),
            "code: CondaError, message: failed");
  // Headers that SetError does not own stay.
  EXPECT_EQ(r.Headers.GetKeyValue("Tessarine-Plugin-Broker-Path"), "/broker");

  // An empty previous body is still a body.
  Response empty = CreateSuccessResponse("", "", "", 200, "");
  empty.SetError(400, NewError("bad"));
  EXPECT_EQ(bodyOf(empty), "bad\nContent (Base64 Encoded):\n");

  // Binary bytes survive the round trip through Base64.
  const std::string binary("\x00\xff\r\n", 4);
  Response bin = CreateSuccessResponse(binary, "", "", 200, "");
  bin.SetError(500, NewError("e"));
  const std::string text = bodyOf(bin);
  auto decoded = Base64Decode(text.substr(text.rfind('\n') + 1));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, binary);
}

TEST(ResponseTest, SetErrorKeepsWhatWasReadOfABrokenBody) {
  Response r = NewResponse();
  r.Body = std::make_shared<testing::BrokenReader>("abc");
  r.SetError(500, NewError("e"));
  EXPECT_EQ(bodyOf(r), "e\nContent (Base64 Encoded):\nYWJj");
}

TEST(ResponseTest, SuccessResponseSetsOnlyGivenHeaders) {
  Response bare = CreateSuccessResponse("", "", "", 400, "");
  EXPECT_EQ(bare.Status, 400);
  ASSERT_EQ(bare.Headers.All().size(), 1u);
  EXPECT_EQ(bare.Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(bodyOf(bare), "");

  Response full = CreateSuccessResponse("{}", "/results", "true", 200, "tx-9");
  EXPECT_EQ(full.Headers.GetKeyValue("Tessarine-Plugin-Broker-Path"), "/results");
  EXPECT_EQ(full.Headers.GetKeyValue("Tessarine-Plugin-Persist-Data"), "true");
  EXPECT_EQ(full.Headers.GetKeyValue("X-Request-Id"), "tx-9");
  EXPECT_EQ(full.TransactionID, "tx-9");
  EXPECT_EQ(bodyOf(full), "{}");
}

TEST(TransactionIDTest, PrefersHeaderThenFieldThenNewUUID) {
  Request r = NewRequest();
  r.Headers.SetKeyValue("X-Request-Id", "from-header");
  r.TransactionID = "from-field";
  EXPECT_EQ(TransactionID(r).value(), "from-header");

  r.Headers.SetKeyValue("X-Request-Id", "");
  EXPECT_EQ(TransactionID(r).value(), "from-field");

  r.TransactionID.clear();
  auto first = TransactionID(r);
  auto second = TransactionID(r);
  ASSERT_TRUE(first && second);
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(*first, v4)) << *first;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(r.TransactionID, ""); // nothing is stored
}

TEST(FormatValueTest, RequestRecordNamesItsFieldsAndNeverReadsTheBody) {
  Request r = NewRequest();
  r.Path = "/rpa/execute";
  r.Headers.SetKeyValues("X-Request-Id", {"42"});
  auto body = std::make_shared<testing::BrokenReader>("");
  r.Body = body;
  EXPECT_EQ(Sprintf("%+v", r),
            "{Path:/rpa/execute Headers:map[X-Request-Id:[42]] Body:<stream> Params:map[] "
            "Route:<nil> PathParams:map[] TransactionID:}");
  Response resp = CreateErrorResponse(404, "", NewError("x"));
  EXPECT_EQ(Sprintf("%v", resp),
            "{map[Content-Type:[text/plain] Tessarine-Plugin-Error-Code:[x]] <stream> 404 }");
}

} // namespace
} // namespace qrp::protocol
