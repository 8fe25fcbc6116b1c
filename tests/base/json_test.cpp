#include <gtest/gtest.h>

#include <cstdint>

#include "base/json.h"
#include "support/error_matchers.h"

namespace qrp {
namespace {

using nlohmann::json;
using ::qrp::testing::IsOk;

TEST(JsonTest, ParseFirstValueIgnoresTheRest) {
  EXPECT_EQ(ParseFirstJSONValue(R"({"a":1} trailing {not json)").value(), json({{"a", 1}}));
  EXPECT_EQ(ParseFirstJSONValue(" [1,2]\n[3]").value(), json({1, 2}));
  EXPECT_TRUE(ParseFirstJSONValue("null garbage").value().is_null());
  for (const char* bad : {"", "   ", "{\"a\":", "{a:1}", "}"}) {
    EXPECT_FALSE(ParseFirstJSONValue(bad).has_value()) << bad;
  }
}

TEST(JsonTest, ParseFirstMembersKeepsTheTopLevelOnly) {
  const auto members = ParseFirstJSONMembers(
      R"({"s":"text","n":-5,"u":7,"f":1.5,"b":true,"z":null,"o":{"deep":"x"},"a":[1,[2]],)"
      R"("s":"last wins","S":"other case"} {"next":1})");
  ASSERT_THAT(members, IsOk());
  EXPECT_EQ(*members, json::parse(R"({"s":"last wins","n":-5,"u":7,"f":1.5,"b":true,"z":null,)"
                                  R"("o":{},"a":[],"S":"other case"})"));
  EXPECT_TRUE(ParseFirstJSONMembers(R"([{"a":1}])").value() == json::array());
  EXPECT_EQ(ParseFirstJSONMembers(R"("only" 1)").value(), "only");
  EXPECT_TRUE(ParseFirstJSONMembers("null x").value().is_null());
  // Faults read as the whole-document parser reports them.
  for (const char* bad :
       {"", "   ", "{\"a\":", "{a:1}", "}", "{\"a\":[1,}", "[1e400]", "{\"a\":\"\\x\"}"}) {
    const auto first = ParseFirstJSONValue(bad);
    const auto shallow = ParseFirstJSONMembers(bad);
    ASSERT_FALSE(first.has_value()) << bad;
    ASSERT_FALSE(shallow.has_value()) << bad;
    EXPECT_EQ(shallow.error()->Text(), first.error()->Text()) << bad;
  }
  EXPECT_FALSE(ParseFirstJSONMembers(std::string(kMaxJSONNesting + 1, '[')).has_value());
}

TEST(JsonTest, NestingPastTheLimitIsRefusedNotRecursedInto) {
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  for (auto parse : {&ParseFirstJSONValue, &ParseJSON}) {
    EXPECT_THAT(parse(nested(kMaxJSONNesting)), IsOk());
    EXPECT_FALSE(parse(nested(kMaxJSONNesting + 1)).has_value());
    EXPECT_FALSE(parse(nested(200000)).has_value()); // would overflow the stack if accepted
    // Brackets inside strings, escaped quotes included, do not count.
    EXPECT_THAT(parse(R"({"a":"\")" + std::string(5000, '[') + R"("})"), IsOk());
  }
}

TEST(JsonTest, FindKeyPrefersExactMatch) {
  const json doc = json::parse(R"({"PluginPath":1,"pluginpath":2,"Other":3})");
  ASSERT_NE(FindKey(doc, "pluginpath"), nullptr);
  EXPECT_EQ(*FindKey(doc, "pluginpath"), 2);
  EXPECT_EQ(*FindKey(doc, "PluginPath"), 1);
  EXPECT_EQ(*FindKey(doc, "other"), 3);
  EXPECT_EQ(FindKey(doc, "othe"), nullptr);
  EXPECT_EQ(FindKey(json::array({1}), "x"), nullptr);
}

struct Inner {
  std::string name = "keep";
  int32_t count = 7;
};
struct Record {
  std::string text = "keep";
  int64_t big = 1;
  uint16_t small = 2;
  bool flag = false;
  Inner inner;
};

ErrorPtr readRecord(const json& doc, Record& r) {
  JsonFieldReader rd(doc, "Record");
  rd.Text("text", r.text);
  rd.Int("big", r.big);
  rd.Int("small", r.small);
  rd.Bool("flag", r.flag);
  rd.Object("inner", "Inner", [&](JsonFieldReader& in) {
    in.Text("name", r.inner.name);
    in.Int("count", r.inner.count);
  });
  return rd.Err();
}

TEST(JsonTest, FieldReaderFillsAndKeepsOnNull) {
  Record r;
  auto err = readRecord(json::parse(R"({"TEXT":"t","big":-9223372036854775808,"small":65535,
      "flag":true,"Inner":{"NAME":"n","count":null},"unknown":[1]})"),
                        r);
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(r.text, "t");
  EXPECT_EQ(r.big, INT64_MIN);
  EXPECT_EQ(r.small, 65535);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.inner.name, "n");
  EXPECT_EQ(r.inner.count, 7);

  Record untouched;
  EXPECT_THAT(readRecord(json::parse(R"({"text":null,"inner":null})"), untouched), IsOk());
  EXPECT_EQ(untouched.text, "keep");
  EXPECT_EQ(untouched.inner.name, "keep");
}

TEST(JsonTest, FieldReaderReportsFirstTypeErrorAndFillsTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"big":"12"})", "json: cannot unmarshal string into field Record.big of type int64"},
      {R"({"big":1.5})", "json: cannot unmarshal number 1.5 into field Record.big of type int64"},
      {R"({"big":2.0})", "json: cannot unmarshal number 2.0 into field Record.big of type int64"},
      {R"({"big":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field Record.big of type int64"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into field Record.small of type uint16"},
      {R"({"small":65536})",
       "json: cannot unmarshal number 65536 into field Record.small of type uint16"},
      {R"({"text":5})", "json: cannot unmarshal number into field Record.text of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Record.flag of type bool"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field Record.inner of type Inner"},
      {R"({"inner":{"count":true}})",
       "json: cannot unmarshal bool into field Record.inner.count of type int32"},
  };
  for (const auto& [text, want] : cases) {
    Record r;
    auto err = readRecord(json::parse(text), r);
    ASSERT_NE(err, nullptr) << text;
    EXPECT_EQ(err->Text(), want);
  }
  Record r;
  auto err = readRecord(json::parse(R"({"big":"x","small":"y","text":"filled"})"), r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "json: cannot unmarshal string into field Record.big of type int64");
  EXPECT_EQ(r.big, 1);
  EXPECT_EQ(r.text, "filled");
}

TEST(JsonTest, RawSeesNullButNotMissingKeys) {
  const json doc = json::parse(R"({"level":null})");
  JsonFieldReader rd(doc, "Record");
  std::string seen = "none";
  rd.Raw("LEVEL", [&](const json& v) { seen = v.dump(); });
  EXPECT_EQ(seen, "null");
  rd.Raw("missing", [&](const json&) { seen = "called"; });
  EXPECT_EQ(seen, "null");
}

TEST(JsonTest, DumpForWebEscapesLikeTheAgent) {
  nlohmann::ordered_json v;
  v["z"] = "<a href='x'>&</a>";
  v["a"] = "line\u2028sep\u2029end\n\x01";
  v["bad"] = std::string("ok\xFF\xFEok");
  v["n"] = 1;
  EXPECT_EQ(
      DumpJSONForWeb(v),
      R"({"z":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":"line\u2028sep\u2029end\n\u0001",)"
      "\"bad\":\"ok\xEF\xBF\xBD\xEF\xBF\xBDok\",\"n\":1}");
  EXPECT_EQ(DumpJSONForWeb(json::object()), "{}");
}

} // namespace
} // namespace qrp
