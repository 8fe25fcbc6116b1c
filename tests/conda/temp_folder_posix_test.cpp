// A user run's temporary folder is given to the user the bot runs as; one for the plugin's own
// account stays as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conda/command/temp_folder.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

TEST(TempFolderPosix, AUsersFolderBecomesItsOwnOnlyWhenTheBotRunsAsAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder away needs root";
  }
  qrp::testing::TempDir dir;
  Result<files::Folder> parent = files::Folder::Open(dir.Path());
  ASSERT_THAT(parent, IsOk());
  struct Case {
    uint32_t uid;
    uint32_t gid;
    uid_t wantUid;
  };
  for (const Case& c : {Case{65534, 65534, 65534}, Case{0, 0, 0}}) {
    Result<files::Folder> folder = MakeTempFolder(*parent, kUserTempFolderName);
    ASSERT_THAT(folder, IsOk());
    process::UserIdentity user;
    user.uid = c.uid;
    user.gid = c.gid;
    ASSERT_THAT(GiveTempFolderTo(*folder, user), IsOk());
    struct stat st{};
    ASSERT_EQ(::stat(folder->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.wantUid) << c.uid;
    EXPECT_EQ(st.st_gid, c.wantUid) << c.uid;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.uid;
  }
}

} // namespace
} // namespace qrp::conda
