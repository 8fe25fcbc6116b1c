// A user-context run's output folder belongs to the profile's owner, and a link planted in its
// place is refused rather than followed.
#include "rpa/output_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qrp::rpa {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class OutputOwnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "giving folders to another user needs root";
    }
    home_ = dir_.Path("home");
    fs::create_directories(home_ + "/rpa/run1");
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
  }

  static uid_t ownerOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  }

  testing::TempDir dir_;
  std::string home_;
};

TEST_F(OutputOwnerTest, GivesRpaAndRunFoldersToTheProfileOwner) {
  ASSERT_EQ(HandOverToProfileOwner(home_ + "/rpa/run1"), nullptr);
  EXPECT_EQ(ownerOf(home_ + "/rpa"), kNobody);
  EXPECT_EQ(ownerOf(home_ + "/rpa/run1"), kNobody);
}

TEST_F(OutputOwnerTest, RefusesALinkInPlaceOfTheRpaFolder) {
  fs::create_directories(dir_.Path("elsewhere/run2"));
  fs::remove_all(home_ + "/rpa");
  fs::create_directory_symlink(dir_.Path("elsewhere"), home_ + "/rpa");
  EXPECT_NE(HandOverToProfileOwner(home_ + "/rpa/run2"), nullptr);
  EXPECT_EQ(ownerOf(dir_.Path("elsewhere")), 0u);
  EXPECT_EQ(ownerOf(dir_.Path("elsewhere/run2")), 0u);
}

TEST_F(OutputOwnerTest, LeavesFoldersAloneWhenTheProfileIsOurs) {
  ASSERT_EQ(::chown(home_.c_str(), 0, 0), 0);
  ASSERT_EQ(HandOverToProfileOwner(home_ + "/rpa/run1"), nullptr);
  EXPECT_EQ(ownerOf(home_ + "/rpa/run1"), 0u);
}

} // namespace
} // namespace qrp::rpa
