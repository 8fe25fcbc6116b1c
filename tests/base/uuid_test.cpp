#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/uuid.h"
#include "support/error_matchers.h"

namespace qrp {
namespace {

using ::qrp::testing::IsOk;

TEST(UuidTest, RandomVersion4) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewRandomUUID();
    ASSERT_THAT(id, IsOk());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

} // namespace
} // namespace qrp
