// On Windows a temporary folder whose path holds a blank is handed over by its short (8.3) form,
// which cmd's activation script can use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "conda/command/temp_folder.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

TEST(TempFolderWin, APathWithABlankIsHandedOverByItsShortForm) {
  qrp::testing::TempDir dir;
  const std::string folder =
      std::filesystem::path(dir.Path("work root/r1/tmp")).make_preferred().string();
  std::filesystem::create_directories(folder);
  const Result<process::EnvChanges> env = TempFolderEnv(ShellKind::Windows, folder);
  ASSERT_THAT(env, IsOk());
  const std::string& tmp = env->set.front();
  ASSERT_TRUE(tmp.starts_with("TMP=")) << tmp;
  const std::string shortPath = tmp.substr(4);
  EXPECT_EQ(shortPath.find(' '), std::string::npos) << shortPath;
  EXPECT_TRUE(std::filesystem::equivalent(shortPath, folder)) << shortPath;
}

} // namespace
} // namespace qrp::conda
