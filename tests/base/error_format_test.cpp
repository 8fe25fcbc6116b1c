#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "support/error_matchers.h"

namespace qrp {
namespace {

using ::qrp::testing::ErrorIs;

TEST(ServiceErrorTest, TextWithAndWithoutCause) {
  auto inner = NewServiceError("FilesError", "failed to write file", NewError("disk full"));
  auto outer = NewServiceError("CondaExecutionError", "failed to write bot files", inner);
  EXPECT_EQ(NewServiceError("FilesError", "failed to open file")->Text(),
            "code: FilesError, message: failed to open file");
  EXPECT_EQ(outer->Text(),
            "code: CondaExecutionError, message: failed to write bot files, "
            "error: code: FilesError, message: failed to write file, error: disk full");
  auto se = AsError<ServiceError>(outer);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Cause(), inner);
  EXPECT_EQ(NewServiceError("A", "b")->Cause(), nullptr);
}

TEST(ServiceErrorTest, IsErrorWalksTheChainByIdentity) {
  const ErrorPtr fixed = NewError("micromamba is not installed");
  const ErrorPtr twin = NewError("micromamba is not installed");
  auto wrapped = NewServiceError("X", "y", Errorf("step: %w", fixed));
  EXPECT_THAT(wrapped, ErrorIs(fixed));
  EXPECT_FALSE(IsError(wrapped, twin));
  EXPECT_FALSE(IsError(nullptr, fixed));
}

TEST(ServiceErrorTest, SystemErrorsKeepTheirCode) {
  auto err =
      SystemError("open", "/nope", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(IsNotExist(NewServiceError("FilesError", "failed to open file", err)));
  EXPECT_EQ(err->Text(), "open /nope: No such file or directory");
  EXPECT_FALSE(IsNotExist(NewError("x")));
}

struct FormatCase {
  std::string expected;
  std::string actual;
};

struct Point {
  int x, y;
};
std::string FormatValue(const Point& p, bool plus) {
  std::string text(plus ? "{x:" : "{");
  text.append(std::to_string(p.x)).append(plus ? " y:" : " ").append(std::to_string(p.y));
  text += '}';
  return text;
}

TEST(FormatTest, Directives) {
  const ErrorPtr err = NewError("boom");
  std::string name = "bot";
  const FormatCase cases[] = {
      {"a bot 7", Sprintf("a %s %d", name, 7)},
      {"100%", Sprintf("100%%")},
      {"v: true 1.5 -3 boom", Sprintf("v: %v %v %v %v", true, 1.5, -3, err)},
      {"{1 2} {x:1 y:2}", Sprintf("%v %+v", Point{1, 2}, Point{1, 2})},
      {R"("a\"b\n\x01é")", Sprintf("%q", std::string_view("a\"b\n\x01\xc3\xa9"))},
      {"%!d(MISSING)", Sprintf("%d")},
      {"x%!(EXTRA int=5)", Sprintf("x", 5)},
      {"%!z(int=5)", Sprintf("%z", 5)},
      {"%!d(string=abc)", Sprintf("%d", "abc")},
      {"lone %!(NOVERB)", Sprintf("lone %")},
      {"%!w(error=boom)", Sprintf("%w", err)},
      {"u=18446744073709551615", Sprintf("u=%d", UINT64_MAX)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(FormatTest, ErrorfKeepsTheWrappedCause) {
  const ErrorPtr cause = NewServiceError("FilesError", "failed to read file");
  auto err = Errorf("error reading task input %w", cause);
  EXPECT_EQ(err->Text(), "error reading task input code: FilesError, message: failed to read file");
  EXPECT_EQ(err->Cause(), cause);
  EXPECT_EQ(Errorf("plain %d", 3)->Cause(), nullptr);
}

} // namespace
} // namespace qrp
