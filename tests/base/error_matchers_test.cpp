// The error matchers of the test support: what they accept, and that a failure names the error.
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace qrp {
namespace {

using ::testing::Eq;
using testing::ErrorIs;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::IsOkAndHolds;
using ::testing::Not;

template <class M, class V> std::string Explain(const M& m, const V& v) {
  ::testing::StringMatchResultListener l;
  ::testing::ExplainMatchResult(m, v, &l);
  return l.str();
}

const ErrorPtr kRoot = NewError("root cause");
const ErrorPtr kWrapped = NewServiceError("FilesError", "failed to open file", kRoot);

TEST(ErrorMatchers, AcceptAndRefuseErrorsAndResults) {
  EXPECT_THAT(ErrorPtr(), IsOk());
  EXPECT_THAT(kWrapped, Not(IsOk()));
  EXPECT_THAT(Result<int>(3), IsOk());
  EXPECT_THAT(Result<int>(3), IsOkAndHolds(Eq(3)));
  EXPECT_THAT(Result<int>(4), Not(IsOkAndHolds(Eq(3))));
  EXPECT_THAT(Result<int>(Fail(kWrapped)), Not(IsOkAndHolds(Eq(3))));
  EXPECT_THAT(kWrapped, HasErrorText(HasSubstr("failed to open file")));
  EXPECT_THAT(Result<int>(Fail(kWrapped)), HasErrorText(HasSubstr("root cause")));
  EXPECT_THAT(ErrorPtr(), Not(HasErrorText(HasSubstr(""))));
  EXPECT_THAT(kWrapped, ErrorIs(kRoot));
  EXPECT_THAT(kWrapped, Not(ErrorIs(NewError("root cause")))); // identity, not text
  EXPECT_THAT(ErrorPtr(), Not(ErrorIs(kRoot)));
}

TEST(ErrorMatchers, FailuresNameTheError) {
  const std::string want = "code: FilesError, message: failed to open file, error: root cause";
  EXPECT_THAT(Explain(IsOk(), kWrapped), HasSubstr(want));
  EXPECT_THAT(Explain(IsOkAndHolds(Eq(1)), Result<int>(Fail(kWrapped))), HasSubstr(want));
  EXPECT_THAT(Explain(ErrorIs(kRoot), NewError("other")), HasSubstr("other"));
  std::ostringstream printed;
  printed << *kWrapped;
  EXPECT_EQ(printed.str(), want);
  // A failing EXPECT_EQ on an ErrorPtr shows the text beside the pointer.
  EXPECT_THAT(::testing::PrintToString(kWrapped), HasSubstr(want));
}

} // namespace
} // namespace qrp
