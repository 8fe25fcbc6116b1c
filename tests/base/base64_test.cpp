#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "support/error_matchers.h"

namespace qrp {
namespace {

using ::qrp::testing::IsOk;

// Both decoders, which must agree on every input: the one into a new text and the one in place.
Result<std::string> decode(std::string_view text) {
  auto fresh = Base64Decode(text);
  std::string inPlace(text);
  const ErrorPtr err = Base64DecodeInPlace(inPlace);
  EXPECT_EQ(fresh.has_value(), err == nullptr) << text;
  if (fresh && !err) {
    EXPECT_EQ(*fresh, inPlace) << text;
  } else if (!fresh && err) {
    EXPECT_EQ(fresh.error()->Text(), err->Text()) << text;
  }
  return fresh;
}

TEST(Base64Test, RoundTripsEveryTailLength) {
  // RFC 4648 test vectors cover the three tail lengths and padding.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = decode(encoded);
    ASSERT_THAT(back, IsOk()) << encoded;
    EXPECT_EQ(*back, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  const std::string enc = Base64Encode(all);
  EXPECT_EQ(enc.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(enc.substr(enc.size() - 8), "/P3+/w==");
  EXPECT_EQ(decode(enc).value(), all);
}

TEST(Base64Test, SkipsLineBreaksAnywhere) {
  EXPECT_EQ(decode("Zm9v\r\nYmFy\n").value(), "foobar");
  EXPECT_EQ(decode("Z\nm\r9vY\nm\nE\n=").value(), "fooba");
  EXPECT_EQ(decode("Zm\n=\n=").value(), "f");
  EXPECT_EQ(decode("\r\n").value(), "");
}

TEST(Base64Test, RejectsCorruptInputNamingTheByte) {
  const std::pair<std::string, int> cases[] = {
      {"!!!!", 0}, {"====", 0},  {"x===", 1},      {"=AAA", 0},       {"A=AA", 1},
      {"AA=A", 2}, {"AA==A", 4}, {"AAA=AAAA", 4},  {"AAAAA", 4},      {"AAAAAA", 4},
      {"A=", 1},   {"A==", 1},   {"AA=", 3},       {"AAAAAA=", 7},    {"YWJjZA=====", 8},
      {"A!\n", 1}, {"A=\n", 1},  {"Zm9v Zm9v", 4}, {"Zm9v\tYmFy", 4}, {"Zm9", 0},
      {"Zm-_", 2}};
  for (const auto& [input, offset] : cases) {
    auto r = decode(input);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error()->Text(), "illegal base64 data at input byte " + std::to_string(offset))
        << input;
  }
}

} // namespace
} // namespace qrp
