#include "base/scoped_generic.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrp {
namespace {

// Records every value it frees, so double and missed frees show.
std::vector<int>& freed() {
  static std::vector<int> values;
  return values;
}

struct RecordingTraits {
  static int InvalidValue() noexcept { return -1; }
  static void Free(int v) noexcept { freed().push_back(v); }
};
using Owned = ScopedGeneric<int, RecordingTraits>;

// Two values mean "none", like a Win32 HANDLE.
struct TwoInvalidTraits {
  static int InvalidValue() noexcept { return 0; }
  static bool IsValid(int v) noexcept { return v != 0 && v != -1; }
  static void Free(int v) noexcept { freed().push_back(v); }
};

class ScopedGenericTest : public ::testing::Test {
protected:
  void SetUp() override { freed().clear(); }
};

TEST_F(ScopedGenericTest, FreesOnceWhateverPathOwnershipTakes) {
  {
    Owned a(1);
    Owned b(std::move(a));
    EXPECT_FALSE(a.IsValid()); // NOLINT(bugprone-use-after-move): the moved-from state is checked
    EXPECT_EQ(b.Get(), 1);
    Owned c(2);
    c = std::move(b); // frees 2, takes 1
    EXPECT_EQ(freed(), std::vector<int>{2});
    c.Reset(3); // frees 1
    c.Reset(3); // same value: nothing freed
    Owned d(4);
    EXPECT_EQ(d.Release(), 4); // never freed
    EXPECT_FALSE(d.IsValid());
    *d.Receive() = 5;
    EXPECT_TRUE(d.IsValid());
  } // frees 5 then 3
  EXPECT_EQ(freed(), (std::vector<int>{2, 1, 5, 3}));
}

TEST_F(ScopedGenericTest, EmptyOwnerFreesNothing) {
  {
    Owned a;
  }
  {
    Owned b(-1);
  }
  {
    ScopedGeneric<int, TwoInvalidTraits> c(-1);
  }
  {
    ScopedGeneric<int, TwoInvalidTraits> d(0);
  }
  EXPECT_TRUE(freed().empty());
  {
    ScopedGeneric<int, TwoInvalidTraits> e(7);
  }
  EXPECT_EQ(freed(), std::vector<int>{7});
}

} // namespace
} // namespace qrp
