#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"

namespace qrp::posix {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesExactlyTheOwnedDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int readEnd = ends[0];
  const int writeEnd = ends[1];
  {
    UniqueFd r(readEnd);
    UniqueFd w(writeEnd);
    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r.IsValid()); // NOLINT(bugprone-use-after-move): the moved-from state is checked
    EXPECT_TRUE(isOpen(readEnd));
    w.Reset();
    EXPECT_FALSE(isOpen(writeEnd));
    EXPECT_TRUE(isOpen(readEnd));
  }
  EXPECT_FALSE(isOpen(readEnd));
}

TEST(RetryOnEintrTest, RepeatsOnlyInterruptedCalls) {
  struct Case {
    int interruptions;
    int finalResult;
    int finalErrno;
    int wantCalls;
  };
  const Case cases[] = {
      {0, 5, 0, 1},      // success at once
      {3, 7, 0, 4},      // interrupted three times, then succeeds
      {2, -1, EBADF, 3}, // interrupted, then a real failure is returned as is
      {0, -1, EAGAIN, 1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const int got = RetryOnEintr([&] {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      errno = c.finalErrno;
      return c.finalResult;
    });
    EXPECT_EQ(got, c.finalResult) << c.interruptions;
    EXPECT_EQ(calls, c.wantCalls) << c.interruptions;
    if (got == -1) {
      EXPECT_EQ(errno, c.finalErrno);
    }
  }
}

TEST(RetryOnEintrTest, KeepsTheCallsResultType) {
  char byte = 0;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd r(ends[0]);
  UniqueFd w(ends[1]);
  const ssize_t wrote = RetryOnEintr([&] { return ::write(w.Get(), "x", 1); });
  const ssize_t got = RetryOnEintr([&] { return ::read(r.Get(), &byte, 1); });
  static_assert(std::is_same_v<decltype(got), const ssize_t>);
  EXPECT_EQ(wrote, 1);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');
}

} // namespace
} // namespace qrp::posix
