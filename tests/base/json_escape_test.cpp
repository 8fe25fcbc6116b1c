#include "base/json_escape.h"

#include <random>

#include <gtest/gtest.h>

#include "base/json.h"

namespace qrp {
namespace {

std::string escaped(std::string_view text) {
  std::string out = "prefix:";
  AppendJSONStringForWeb(out, text);
  return out.substr(7);
}

// The dumped form of the library, escaped for the web afterwards, is the reference.
std::string reference(std::string_view text) {
  return DumpJSONForWeb(nlohmann::json(std::string(text)));
}

TEST(JsonEscapeTest, WritesWhatTheDumpedValueHolds) {
  const std::string cases[] = {
      "",
      "plain text 123 ~\x7F",
      "\"quoted\" back\\slash /",
      std::string("\b\f\n\r\t\x01\x1F\0end", 11),
      "<a href='x'>&amp;</a>",
      "line\u2028sep\u2029end \u2027\u202A",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xFF\xFE ok \x80 \xC0\xAF \xC1\xBF",
      "\xE0\x80\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xF5\x80",
      "\xE2\x80",
      "ab\xF0\x9F\x98",
      "\xE2\x28\xA1 \xF0\x28\x8C\x28 \xC3",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(escaped(text), reference(text)) << text;
  }
}

TEST(JsonEscapeTest, RandomBytesMatchTheReference) {
  std::mt19937 rng(20261215);
  // Mostly bytes that start or continue UTF-8 sequences, so that broken ones are frequent.
  const std::string alphabet = "a<&\"\\\n\x01\x80\x9F\xA0\xA8\xA9\xBF\xC2\xDF\xE0\xE2\xED\xEF"
                               "\xF0\xF4\xF5\xFF";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> plainRun(0, 3);
  for (int i = 0; i < 20000; ++i) {
    // Runs of plain text of every length between the other bytes, so that every alignment of
    // an awkward byte within a word of eight is met.
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      text.push_back(plainRun(rng) == 0 ? alphabet[pick(rng)] : 'p');
    }
    ASSERT_EQ(escaped(text), reference(text)) << testing::PrintToString(text);
  }
}

} // namespace
} // namespace qrp
