// The removal of the installation on Windows: a file in use cannot be deleted, the failure is
// reported, and the next removal, once the file is free, finishes the work.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "conda/install/install_cmd.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::StartsWith;

namespace fs = std::filesystem;

TEST(InstallCmdWin, RemovalOfAFileInUseFailsAndTheNextRemovalFinishes) {
  qrp::testing::TempDir dir;
  dir.Write("mm/micromamba.exe", "exe");
  const std::string busy = dir.Write("mm/envs/base-rpa-env/python.exe", "running");
  InstallCmd cmd(ShellKind::Windows);
  config::Conda cfg;
  cfg.InstallationPath = fs::path(dir.Path("mm")).make_preferred().string();
  {
    // As a running program holds its image: open, and no one may delete it.
    const win::ScopedHandle held(::CreateFileW(win::Utf8ToWide(busy).c_str(), GENERIC_READ,
                                               FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.IsValid());
    EXPECT_THAT(cmd.UninstallMicromamba(cfg),
                HasErrorText(StartsWith(
                    "code: MicromambaError, message: failed to uninstall micromamba, error: ")));
  }
  EXPECT_THAT(cmd.UninstallMicromamba(cfg), IsOk());
  EXPECT_FALSE(fs::exists(dir.Path("mm")));
  EXPECT_FALSE(fs::exists(dir.Path("mm.removing")));
}

} // namespace
} // namespace qrp::conda
