// The private temporary folders of micromamba and the bot: their variables, the refusal of a
// Windows path with a blank that has no short form, and a step's folder that goes with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "conda/command/temp_folder.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

TEST(TempFolder, EveryTemporaryVariableNamesTheFolder) {
  const Result<process::EnvChanges> env = TempFolderEnv(ShellKind::Posix, "/srv/rpa/r1/tmp");
  ASSERT_THAT(env, IsOk());
  EXPECT_THAT(env->set,
              ElementsAre("TMP=/srv/rpa/r1/tmp", "TEMP=/srv/rpa/r1/tmp", "TMPDIR=/srv/rpa/r1/tmp"));
  EXPECT_TRUE(env->unset.empty());
  // sh's activation has no trouble with a blank.
  EXPECT_THAT(TempFolderEnv(ShellKind::Posix, "/srv/my rpa/r1/tmp"), IsOk());
}

// cmd's activation splits %TMP% at a blank; where the volume keeps no short name for the folder
// (no such path exists on this host, so none is found) the run is refused, naming the folder.
TEST(TempFolder, AWindowsPathWithABlankAndNoShortFormIsRefused) {
  if (HostShellKind() == ShellKind::Windows) {
    GTEST_SKIP() << "a Windows host may keep short names";
  }
  const Result<process::EnvChanges> env =
      TempFolderEnv(ShellKind::Windows, R"(C:\Program Files\rpa\r1\tmp)");
  ASSERT_FALSE(env.has_value());
  EXPECT_THAT(
      env.error(),
      HasErrorText(HasSubstr(R"(the temporary folder C:\Program Files\rpa\r1\tmp has a blank )")));
  EXPECT_THAT(env.error(), HasErrorText(HasSubstr("no short (8.3) name")));
  EXPECT_THAT(TempFolderEnv(ShellKind::Windows, R"(C:\ProgramData\rpa\r1\tmp)"), IsOk());
}

TEST(TempFolder, AStepsFolderIsMadeAnewAndGoesWithTheStep) {
  qrp::testing::TempDir dir;
  const std::string parent = dir.Path("dl");
  fs::create_directories(parent + "/micromamba-tmp/left");
  std::ofstream(parent + "/micromamba-tmp/left/mamba_act1.sh") << "old";
  {
    Result<ScopedTempFolder> temp =
        ScopedTempFolder::Make(HostShellKind(), parent, kInstallTempFolderName);
    ASSERT_THAT(temp, IsOk());
    EXPECT_FALSE(fs::exists(parent + "/micromamba-tmp/left")) << "what an earlier step left";
    const Result<std::string> file = temp->WriteFile("env.yaml", "name: base\n");
    ASSERT_THAT(file, IsOk());
    EXPECT_EQ(fs::path(*file), fs::path(temp->Path()) / "env.yaml");
    EXPECT_EQ(fs::file_size(*file), 11u);
    EXPECT_EQ(temp->Env().set.back(), "TMPDIR=" + temp->Path());
    std::ofstream(temp->Path() + "/mamba_act2.sh") << "left by micromamba";
  }
  EXPECT_FALSE(fs::exists(parent + "/micromamba-tmp"));
  EXPECT_TRUE(fs::exists(parent));
}

} // namespace
} // namespace qrp::conda
