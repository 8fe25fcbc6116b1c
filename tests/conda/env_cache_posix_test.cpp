// The bot environment cache on POSIX: a link named like a cached env is never taken for one.
#include <gtest/gtest.h>

#include <filesystem>

#include "conda/cache/env_cache.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

namespace fs = std::filesystem;

TEST(BotEnvStorePosix, ALinkToAnEnvFolderIsNoCachedEnv) {
  qrp::testing::TempDir dir;
  BotEnvStore store(ShellKind::Posix, dir.Path("mm"));
  const BotEnvKey key{"bot-00112233445566aa", std::string(64, 'a')};
  fs::create_directories(store.EnvFolder(key.name));
  ASSERT_THAT(store.MarkComplete(key), IsOk());
  fs::create_directory_symlink(store.EnvFolder(key.name), dir.Path("mm/envs/bot-00000000000000dd"));

  auto envs = store.List();
  ASSERT_THAT(envs, IsOk());
  ASSERT_EQ(envs->size(), 1u);
  EXPECT_EQ((*envs)[0].name, key.name);
}

} // namespace
} // namespace qrp::conda
