#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "support/error_matchers.h"

namespace qrp {
namespace {

using ::qrp::testing::ErrorIs;
using ::qrp::testing::IsOk;
using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_THAT(bg.Err(), IsOk());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_THAT(child.Err(), ErrorIs(ErrCanceled()));
  EXPECT_FALSE(parent.Done());

  auto [second, cancelSecond] = Context::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(second.WaitFor(1s));
  EXPECT_THAT(second.Err(), ErrorIs(ErrCanceled()));
  cancelSecond(); // a second end changes nothing
  EXPECT_THAT(second.Err(), ErrorIs(ErrCanceled()));
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndRunsCallbacksOnce) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  auto reg = ctx.OnDone([&] { ++calls; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_THAT(ctx.Err(), ErrorIs(ErrDeadlineExceeded()));
  cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context calls at once.
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, ChildTakesTheEarlierDeadlineAndAPastDeadlineIsAlreadyDone) {
  auto [parent, c1] = Context::WithTimeout(Context(), 10s);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, c3] = Context::WithDeadline(Context(), Context::Clock::now() - 1s);
  EXPECT_THAT(past.Err(), ErrorIs(ErrDeadlineExceeded()));
}

TEST(ContextTest, UnregisteredCallbackIsNotCalled) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = Context::WithCancel(Context());
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls.load(), 0);
}

// The parent's only remaining holder is its child's link, and the child's only holder goes inside
// the child's own callback: the child, and with it the parent, are let go on the parent's timer
// thread while that thread is still running the parent's callbacks. Nothing may touch freed state
// (a sanitizer build reports it); the pause lets the timer thread finish before the test ends.
TEST(ContextTest, ADeadlineWhoseCallbacksDropTheLastHandlesEndsCleanly) {
  Context::Registration reg;
  std::promise<void> childEnded;
  {
    auto [parent, cancelParent] = Context::WithTimeout(Context(), 20ms);
    auto [child, cancelChild] = Context::WithCancel(parent);
    reg = child.OnDone([&] {
      reg = {};
      childEnded.set_value();
    });
  }
  EXPECT_EQ(childEnded.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(100ms);
}

} // namespace
} // namespace qrp
