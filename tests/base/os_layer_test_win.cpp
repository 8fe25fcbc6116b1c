#include <windows.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"

namespace qrp::win {
namespace {

TEST(WinUnicodeTest, RoundTripsAndReplacesInvalidInput) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"C:\\Users\\J\xc3\xbcrgen", L"C:\\Users\\J\u00fcrgen"},
      {"\xe2\x82\xac", L"\u20ac"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"}, // outside the BMP: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
  EXPECT_EQ(Utf8ToWide("a\xff"), L"a\ufffd");
}

TEST(ScopedHandleTest, TreatsNullAndInvalidHandleValueAsEmptyAndClosesOnce) {
  EXPECT_FALSE(ScopedHandle().IsValid());
  EXPECT_FALSE(ScopedHandle(INVALID_HANDLE_VALUE).IsValid());
  HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    ScopedHandle a(raw);
    ScopedHandle b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(b.Get(), &flags));
  }
  DWORD flags = 0;
  EXPECT_FALSE(::GetHandleInformation(raw, &flags));
}

TEST(LastErrorTest, NamesTheStepAndKeepsTheCode) {
  const ErrorPtr withPath = LastError("open", "C:\\x", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(withPath->Text().rfind("open C:\\x: ", 0), 0u) << withPath->Text();
  EXPECT_GT(withPath->Text().size(), std::string("open C:\\x: ").size());
  EXPECT_TRUE(IsNotExist(withPath));
  EXPECT_EQ(SystemCode(withPath).value(), static_cast<int>(ERROR_FILE_NOT_FOUND));

  ::SetLastError(ERROR_ACCESS_DENIED);
  const ErrorPtr fromThread = LastError("create job");
  EXPECT_EQ(fromThread->Text().rfind("create job: ", 0), 0u) << fromThread->Text();
  EXPECT_FALSE(IsNotExist(fromThread));
  EXPECT_EQ(SystemCode(fromThread).value(), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_NE(fromThread->Text().back(), '\n');
}

} // namespace
} // namespace qrp::win
