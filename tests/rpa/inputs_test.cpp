// The bot's inputs: how the task's object is written again for the script.
#include "rpa/inputs.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/error_matchers.h"

namespace qrp::rpa {
namespace {

using ::qrp::testing::IsOk;

// The decoded JSON text handed to the script.
std::string reencoded(std::string_view inputsJSON, std::string_view pem = "PEM",
                      std::string_view out = "/out") {
  auto b64 = updateInputs(inputsJSON.empty() ? "" : Base64Encode(inputsJSON), pem, out);
  EXPECT_THAT(b64, IsOk());
  if (!b64) {
    return {};
  }
  auto text = Base64Decode(*b64);
  EXPECT_THAT(text, IsOk());
  return text.value_or("");
}

TEST(UpdateInputs, WritesSortedCompactJSONWithTheTwoKeys) {
  struct Case {
    std::string_view name, in, want;
  } cases[] = {
      {"empty inputs", "", R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM"})"},
      {"null counts as empty", "null", R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM"})"},
      {"keys sorted by byte, nested too", R"({"b":1,"a":{"z":true,"Y":null},"_":[3,"x"]})",
       R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM","_":[3,"x"],"a":{"Y":null,"z":true},"b":1})"},
      {"pipeline keys replace the task's", R"({"Public_Key":"bot's","Plugin_Output_Dir":7})",
       R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM"})"},
      {"last duplicate wins", R"({"k":1,"k":2})",
       R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM","k":2})"},
      {"html characters escaped", R"({"h":"<a&b>"})",
       R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM","h":"\u003ca\u0026b\u003e"})"},
      {"numbers pass through a double",
       R"({"a":1.0,"b":-0.5,"c":9007199254740993,"d":1e20,"e":1e21,"f":0.000001,"g":1e-7,"h":123456789e-15})",
       R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM","a":1,"b":-0.5,"c":9007199254740992,"d":100000000000000000000,"e":1e+21,"f":0.000001,"g":1e-7,"h":1.23456789e-7})"},
      {"large integers keep the shortest digits", R"({"n":12345678901234567890})",
       R"({"Plugin_Output_Dir":"/out","Public_Key":"PEM","n":12345678901234567000})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencoded(c.in), c.want) << c.name;
  }
}

TEST(UpdateInputs, KeepsPemLineBreaksAndPathSeparatorsAsJSONEscapes) {
  EXPECT_EQ(reencoded("", "-----BEGIN-----\nAB\n", R"(C:\w\Output)"),
            R"({"Plugin_Output_Dir":"C:\\w\\Output","Public_Key":"-----BEGIN-----\nAB\n"})");
}

TEST(UpdateInputs, RefusesWhatIsNotOneJSONObject) {
  struct Case {
    std::string_view name, inputs, outer;
  } cases[] = {
      {"not base64", "e30=!", "failed to decode base64"},
      {"array", "WzEsMl0=", "failed to unmarshal task input"},                       // [1,2]
      {"text", "ImEi", "failed to unmarshal task input"},                            // "a"
      {"malformed", "eyJhIjo=", "failed to unmarshal task input"},                   // {"a":
      {"trailing data", "e30ge30=", "failed to unmarshal task input"},               // {} {}
      {"beyond double range", "eyJhIjoxZTQwMH0=", "failed to unmarshal task input"}, // {"a":1e400}
  };
  for (const auto& c : cases) {
    auto got = updateInputs(c.inputs, "PEM", "/out");
    ASSERT_FALSE(got.has_value()) << c.name;
    auto se = std::dynamic_pointer_cast<const ServiceError>(got.error());
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->ErrorCode(), "CondaExecutionError") << c.name;
    EXPECT_EQ(se->ErrorMessage(), c.outer) << c.name;
    EXPECT_NE(se->Cause(), nullptr) << c.name;
  }
}

} // namespace
} // namespace qrp::rpa
