// The rotating log's POSIX file modes.
#include <gtest/gtest.h>

#include "log/rotating_file.h"
#include "log_test_util.h"

namespace qrp::log {
namespace {

namespace fs = std::filesystem;

// The log holds what the plugin logged; a backup must not be readable by others either, also
// when the live file was found with wider permissions.
TEST(RotatingFile, BackupsAreOwnerOnlyLikeTheLiveFile) {
  test::FixedClock clock;
  test::TempDir dir;
  const fs::path live = dir.Path() / "app.log";
  std::ofstream(live) << "old\n";
  fs::permissions(live, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  RotatingFile f(RotationSettings{.FileName = live.string(), .MaxSize = 1});
  ASSERT_TRUE(f.Write(std::string(size_t{600} * 1024, 'a')));
  ASSERT_TRUE(f.Write(std::string(size_t{600} * 1024, 'b')));
  ASSERT_TRUE(f.Write(std::string(size_t{600} * 1024, 'c')));
  const fs::perms ownerRW = fs::perms::owner_read | fs::perms::owner_write;
  size_t backups = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(entry.status().permissions(), ownerRW);
    backups += entry.path().extension() == ".gz" ? 1 : 0;
  }
  EXPECT_EQ(backups, 2u);
}

} // namespace
} // namespace qrp::log
