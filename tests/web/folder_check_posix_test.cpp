// The folder check of a deployment against real folders: which setting, which folder and who.
#include "web/folder_check.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::web {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(CheckConfiguredFolders, NamesTheSettingTheFolderAndWhoCanWriteIt) {
  struct Case {
    const char* setting;
    std::string config::Conda::* field; // nullptr: the work folder
  } cases[] = {
      {"conda.executor.workDirectory", nullptr},
      {"conda.downloadPath", &config::Conda::DownloadPath},
      {"conda.installationPath", &config::Conda::InstallationPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    testing::TempDir dir;
    for (const char* sub : {"private/work", "private/dl", "private/install", "shared"}) {
      fs::create_directories(dir.Path(sub));
    }
    ASSERT_EQ(::chmod(dir.Path("shared").c_str(), 0777), 0);
    config::Conda cfg;
    cfg.Executor.WorkDir = dir.Path("private/work");
    cfg.DownloadPath = dir.Path("private/dl");
    cfg.InstallationPath = dir.Path("private/install");
    EXPECT_THAT(CheckConfiguredFolders(cfg), IsOk());

    // Not made yet, below a folder everybody may write.
    const std::string shared = dir.Path("shared/not-yet/x");
    (c.field == nullptr ? cfg.Executor.WorkDir : cfg.*c.field) = shared;
    const ErrorPtr refused = CheckConfiguredFolders(cfg);
    EXPECT_THAT(refused, HasErrorText(HasSubstr(std::string("the folder of ") + c.setting + " (" +
                                                shared + ")")));
    EXPECT_THAT(refused, HasErrorText(HasSubstr(dir.Path("shared") + ": writable by others")));
  }
}

// Anybody may make files in a sticky folder such as /tmp: the installation may lie below one
// (its own folder root's), but its lock file may not be made in one, and no missing level
// either.
TEST(CheckConfiguredFolders, RefusesAStickyFolderForTheLockFileAndForMissingLevels) {
  testing::TempDir dir;
  for (const char* sub : {"private/work", "private/dl", "sticky/install"}) {
    fs::create_directories(dir.Path(sub));
  }
  ASSERT_EQ(::chmod(dir.Path("sticky").c_str(), 01777), 0);
  config::Conda cfg;
  cfg.Executor.WorkDir = dir.Path("private/work");
  cfg.DownloadPath = dir.Path("private/dl");
  cfg.InstallationPath = dir.Path("sticky/install");
  ErrorPtr refused = CheckConfiguredFolders(cfg);
  EXPECT_THAT(refused, HasErrorText(HasSubstr("the folder of conda.installationPath")));
  EXPECT_THAT(refused,
              HasErrorText(HasSubstr(dir.Path("sticky") + ": writable by others; the lock file " +
                                     dir.Path("sticky/install.lock") + " is made there")));

  cfg.InstallationPath = dir.Path("private/install");
  EXPECT_THAT(CheckConfiguredFolders(cfg), IsOk());
  cfg.Executor.WorkDir = dir.Path("sticky/rpa");
  refused = CheckConfiguredFolders(cfg);
  EXPECT_THAT(refused, HasErrorText(HasSubstr("the folder of conda.executor.workDirectory")));
  EXPECT_THAT(refused, HasErrorText(HasSubstr("so anybody may make the missing " +
                                              dir.Path("sticky/rpa") + " first")));
}

} // namespace
} // namespace qrp::web
