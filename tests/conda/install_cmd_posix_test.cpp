// The installation's file steps where they are POSIX's own: file modes, links inside the
// removed tree, and the file-name length limit.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conda/install/install_cmd.h"
#include "fixtures/archive/archive_builder.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;
using ::qrp::testing::ServiceMessages;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class InstallCmdPosixTest : public ::testing::Test {
protected:
  qrp::testing::TempDir dir_;
  InstallCmd cmd_{ShellKind::Posix};
};

TEST_F(InstallCmdPosixTest, ExtractedExecutableIsRunnableByAllAndWritableByTheOwnerOnly) {
  const std::string archive = dir_.Path("a.tar.bz2");
  ASSERT_EQ(qrp::testing::WriteTarBz2(archive, {{"Library/bin/micromamba", "exe"}}), "");
  const std::string root = dir_.Path("mm");
  ASSERT_THAT(cmd_.InstallMicromamba("txn", archive, root), IsOk());

  struct stat st{};
  ASSERT_EQ(::stat((root + "/micromamba").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the executable must be runnable";
  EXPECT_NE(st.st_mode & S_IXOTH, 0u) << "the session user runs it too";
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << "the system runs it: no one else writes";
}

TEST_F(InstallCmdPosixTest, RemovalNeverTouchesWhatLinksPointTo) {
  dir_.Write("mm/micromamba", "exe");
  dir_.Write("outside/keep/data.txt", "precious");
  dir_.Write("outside/file.txt", "precious too");
  fs::create_directories(dir_.Path("mm/envs"));
  fs::create_directory_symlink(dir_.Path("outside/keep"), dir_.Path("mm/envs/linked-folder"));
  fs::create_symlink(dir_.Path("outside/file.txt"), dir_.Path("mm/envs/linked-file"));
  config::Conda cfg;
  cfg.InstallationPath = dir_.Path("mm");

  EXPECT_THAT(cmd_.UninstallMicromamba(cfg), IsOk());

  EXPECT_FALSE(fs::exists(dir_.Path("mm")));
  EXPECT_EQ(dir_.Read("outside/keep/data.txt"), "precious");
  EXPECT_EQ(dir_.Read("outside/file.txt"), "precious too");
}

TEST_F(InstallCmdPosixTest, RemovalFailureIsWrapped) {
  config::Conda cfg;
  cfg.InstallationPath = dir_.Path(std::string(300, 'n')); // longer than a file name may be
  EXPECT_THAT(ServiceMessages(cmd_.UninstallMicromamba(cfg)),
              ElementsAre("MicromambaError: failed to uninstall micromamba"));
}

} // namespace
} // namespace qrp::conda
