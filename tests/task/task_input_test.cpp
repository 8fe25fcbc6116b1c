#include <gtest/gtest.h>

#include "support/error_matchers.h"
#include "task/task_input.h"

namespace qrp::task {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;

TEST(ReadTaskInputTest, FillsEveryField) {
  TaskInput t;
  ASSERT_THAT(ReadTaskInput(R"({"executionID":"e1","context":"user","robotID":"r1","script":"cHk=",
      "dependencies":"ZA==","executionTimeoutInSeconds":-5,"inputs":"e30=","extra":[1,2]})",
                            t),
              IsOk());
  EXPECT_EQ(t, (TaskInput{"e1", "user", "r1", "cHk=", "ZA==", -5, "e30="}));
}

TEST(ReadTaskInputTest, KeyMatching) {
  const struct {
    const char* json;
    std::string executionID;
  } cases[] = {
      {R"({"executionId":"lower-d"})", "lower-d"},
      {R"({"EXECUTIONID":"upper"})", "upper"},
      // The exact key wins over a case-insensitive one wherever they stand.
      {R"({"executionId":"folded","executionID":"exact"})", "exact"},
      {R"({"executionID":"exact","EXECUTIONID":"folded"})", "exact"},
      {R"({"execution_id":"other key"})", ""},
  };
  for (const auto& c : cases) {
    TaskInput t;
    ASSERT_THAT(ReadTaskInput(c.json, t), IsOk()) << c.json;
    EXPECT_EQ(t.ExecutionID, c.executionID) << c.json;
  }
}

TEST(ReadTaskInputTest, NullLeavesFieldsAsTheyWere) {
  TaskInput t{"keep", "system", "r", "s", "d", 7, "i"};
  ASSERT_THAT(ReadTaskInput(R"({"executionID":null,"executionTimeoutInSeconds":null})", t), IsOk());
  EXPECT_EQ(t.ExecutionID, "keep");
  EXPECT_EQ(t.ExecutionTimeoutInSeconds, 7);

  TaskInput whole{"keep", "", "", "", "", 0, ""};
  ASSERT_THAT(ReadTaskInput("null", whole), IsOk());
  EXPECT_EQ(whole.ExecutionID, "keep");
}

TEST(ReadTaskInputTest, TimeLimitMustBeAWhole64BitNumber) {
  const struct {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"60\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    TaskInput t;
    const std::string json = std::string(R"({"robotID":"r","executionTimeoutInSeconds":)") +
                             c.value + R"(,"executionID":"e"})";
    ErrorPtr err = ReadTaskInput(json, t);
    EXPECT_EQ(err == nullptr, c.ok) << c.value;
    EXPECT_EQ(t.ExecutionTimeoutInSeconds, c.want) << c.value;
    // A type error still lets the fields before and after it be read.
    EXPECT_EQ(t.RobotID, "r") << c.value;
    EXPECT_EQ(t.ExecutionID, "e") << c.value;
  }
}

TEST(ReadTaskInputTest, FirstTypeErrorIsReturnedAndTheRestIsFilled) {
  TaskInput t;
  ErrorPtr err = ReadTaskInput(
      R"({"executionID":"e","context":5,"robotID":"r","script":["x"],"inputs":"i"})", t);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(),
            "json: cannot unmarshal number into field TaskInput.context of type string");
  EXPECT_EQ(t, (TaskInput{"e", "", "r", "", "", 0, "i"}));
}

TEST(ReadTaskInputTest, NotAnObjectFillsNothing) {
  const struct {
    const char* text;
    const char* error; // nullptr: any parser message
  } cases[] = {
      {"[1,2]", "json: cannot unmarshal array into value of type TaskInput"},
      {R"("text")", "json: cannot unmarshal string into value of type TaskInput"},
      {"", nullptr},
      {"{\"executionID\":", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    TaskInput t;
    ErrorPtr err = ReadTaskInput(c.text, t);
    ASSERT_NE(err, nullptr) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(err->Text(), c.error);
    }
    EXPECT_EQ(t, TaskInput{}) << c.text;
  }
}

// A decrypted task holds secrets: a reader error names the fault and where, never the text.
TEST(ReadTaskInputTest, MalformedTaskErrorsQuoteNothingOfTheTask) {
  const std::string secret = "hunter2-" + std::string(200000, 'p');
  const std::string cases[] = {
      R"({"inputs": )" + secret + "}",                                     // an unquoted token
      R"({"inputs": ")" + secret,                                          // a cut string
      R"({"inputs": "a\)" + secret + "\"}",                                // a bad escape
      R"({"executionTimeoutInSeconds": 1e99999, "x": ")" + secret + "\"}", // out of range
  };
  for (const auto& text : cases) {
    TaskInput t;
    ErrorPtr err = ReadTaskInput(text, t);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text().find("hunter2"), std::string::npos) << err->Text().substr(0, 200);
    EXPECT_LT(err->Text().size(), 200u) << err->Text().substr(0, 200);
    EXPECT_THAT(err, HasErrorText(HasSubstr("json: ")));
  }
  TaskInput t;
  ErrorPtr err = ReadTaskInput(R"({"inputs": hunter2})", t);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, HasErrorText(HasSubstr("at byte 12")));
}

TEST(ValidateTest, FirstBlankFieldInFixedOrder) {
  const TaskInput ok{"e", "system", "r", "cHk=", "", 0, ""};
  const struct {
    TaskInput task;
    ErrorPtr want;
  } cases[] = {
      {ok, nullptr},
      {{"e", "System", "r", "s", "", 0, ""}, nullptr}, // the context word is checked later
      {{"e", "", "r", "", "", 0, ""}, ErrEmptyExecutionContext},
      {{"e", "   ", "r", "s", "", 0, ""}, ErrEmptyExecutionContext},
      {{"e", "user", "r", "\t\r\n\v\f ", "", 0, ""}, ErrEmptyScript},
      {{"", "user", "", "s", "", 0, ""}, ErrEmptyRobotID},
      {{"", "user", "r", "s", "", 0, ""}, ErrEmptyExecutionID},
      // Unicode spaces: no-break, ideographic, line separator, en quad, NEL.
      {{"\u00a0\u3000\u2028\u2000\u0085", "user", "r", "s", "", 0, ""}, ErrEmptyExecutionID},
      // Not white space: zero-width space, and a lone byte that is not UTF-8.
      {{"\u200b", "user", "r", "s", "", 0, ""}, nullptr},
      {{"\xa0", "user", "r", "s", "", 0, ""}, nullptr},
  };
  for (const auto& c : cases) {
    ErrorPtr err = c.task.Validate();
    EXPECT_EQ(err, c.want) << c.task.ExecutionID << "|" << c.task.Context << "|"
                           << (err ? err->Text() : "nil");
  }
  EXPECT_EQ(ErrEmptyExecutionContext->Text(), "empty execution context");
  EXPECT_EQ(ErrEmptyScript->Text(), "empty script");
  EXPECT_EQ(ErrEmptyRobotID->Text(), "empty robotID");
  EXPECT_EQ(ErrEmptyExecutionID->Text(), "empty executionID");

  TaskInput padded{" e ", " user ", " r ", " s ", "", 0, ""};
  EXPECT_THAT(padded.Validate(), IsOk());
  EXPECT_EQ(padded.Context, " user "); // trimming is only for the test
}

} // namespace
} // namespace qrp::task
