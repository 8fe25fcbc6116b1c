// Environments that others could change: nothing runs in them. A kept (cached) bot env is made
// again, the base env is refused by a run and built again by the next install; and the folders
// the plugin makes for the installation are writable by its own account only, whatever the
// file-creation mask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "base/base64.h"
#include "conda/cache/env_cache.h"
#include "conda/command/context_cmd.h"
#include "conda/conda.h"
#include "conda/conda_fakes.h"
#include "conda/env/env.h"
#include "conda/fs/install_fs.h"
#include "conda/install/install_cmd.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "task/execution_result.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::HasErrorText;
using ::qrp::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OpenWork;

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(EnvTrustPosix, AnEnvIsTrustedOnlyWhenItsFolderAndRecordsAreThePluginsAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& env)> change;
    const char* why; // a part of the reason; "" when trusted
    bool rootOnly = false;
  };
  const Case cases[] = {
      {"as made: owned by the plugin, 0755", [](const std::string&) {}, ""},
      {"missing", [](const std::string& env) { fs::remove_all(env); }, ""},
      {"writable by everybody",
       [](const std::string& env) { ASSERT_EQ(::chmod(env.c_str(), 0777), 0); },
       "can be written by others (mode 0777)"},
      {"writable by its group",
       [](const std::string& env) { ASSERT_EQ(::chmod(env.c_str(), 0775), 0); },
       "can be written by its group (mode 0775)"},
      {"package records writable by everybody",
       [](const std::string& env) { ASSERT_EQ(::chmod((env + "/conda-meta").c_str(), 0777), 0); },
       "conda-meta can be written by others"},
      {"a link in the env's place",
       [](const std::string& env) {
         fs::rename(env, env + "-real");
         fs::create_directory_symlink(env + "-real", env);
       },
       "is not a folder"},
      {"owned by another account",
       [](const std::string& env) { ASSERT_EQ(::chown(env.c_str(), 4321, 4321), 0); },
       "is owned by uid 4321", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) {
      continue; // only root can give a folder away
    }
    qrp::testing::TempDir dir;
    const std::string env = dir.Path("envs/bot-0123456789abcdef");
    fs::create_directories(env + "/conda-meta");
    ASSERT_EQ(::chmod(env.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((env + "/conda-meta").c_str(), 0755), 0);
    c.change(env);

    Result<std::string> why = installfs::WhyEnvUntrusted(env);
    ASSERT_THAT(why, IsOk());
    if (std::string(c.why).empty()) {
      EXPECT_EQ(*why, "");
    } else {
      EXPECT_THAT(*why, HasSubstr(c.why));
    }
  }
}

TEST(EnvTrustPosix, InstallationFoldersAreMadeWith0755WhateverTheMask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    qrp::testing::TempDir dir;
    const mode_t before = ::umask(mask);
    ErrorPtr err = installfs::CreateFolders(dir.Path("rpa/mm/envs"));
    ::umask(before);
    ASSERT_THAT(err, IsOk());
    for (const char* folder : {"rpa", "rpa/mm", "rpa/mm/envs"}) {
      EXPECT_EQ(modeOf(dir.Path(folder)), 0755U) << folder;
    }
  }
}

// A cached env is the same env for every run of the same file, so a file planted in it by one
// run's bot would run in all later ones.
TEST(EnvTrustPosix, AKeptBotEnvOthersCouldChangeIsMadeAgainBeforeAnythingRunsInIt) {
  constexpr const char* kDeps = "dependencies:\n  - python=3.11\n  - pandas=1.3.5\n";
  testing::StandinInstall mm;
  mm.CreateEnv("base-rpa-env", "dependencies:\n  - python=3.11.2\n");
  qrp::testing::LogCapture logs(log::LevelDebug);
  const auto execute = [&](const std::string& id) {
    config::Conda cfg;
    cfg.InstallationPath = mm.Root();
    cfg.Executor.CondaFileName = "conda.yaml";
    cfg.Executor.ScriptFileName = "app.py";
    cfg.Executor.BotEnvCacheSize = 2;
    auto conda = New(cfg, nullptr, std::make_shared<testing::RealExecutor>(),
                     std::make_shared<ContextCmd>(), nullptr, std::make_shared<EnvCmd>(),
                     {.shell = ShellKind::Posix, .pauseAfterRun = std::chrono::milliseconds(0)});
    mm.Write("work/" + id + "/app.py", testing::BotScript());
    mm.Write("work/" + id + "/conda.yaml", kDeps);
    return conda->Execute(Context(), "txn-" + id, OpenWork(mm.Scratch("work/" + id)), "system",
                          std::make_shared<task::ExecutionDetails>(), id);
  };
  const std::string env = mm.EnvDir(BotEnvKeyOf(kDeps).value().name);
  const auto creations = [&] {
    return std::ranges::count_if(logs.Lines(), [](const std::string& line) {
      return line.find("Creating new env: \"bot-") != std::string::npos;
    });
  };

  ASSERT_THAT(execute("made"), IsOk()) << logs.Text();
  ASSERT_EQ(creations(), 1);
  ASSERT_THAT(execute("kept"), IsOk()) << logs.Text();
  EXPECT_EQ(creations(), 1) << "an env as the plugin made it is used again";

  ASSERT_EQ(::chmod(env.c_str(), 0777), 0);
  std::ofstream(env + "/planted.pth") << "import os\n";
  // From now on the stand-in records what it is asked to do.
  const std::string calls = mm.Root() + "/standin-calls.log";
  std::ofstream(calls).flush();
  ASSERT_THAT(execute("changed"), IsOk()) << logs.Text();
  EXPECT_EQ(creations(), 2);
  EXPECT_TRUE(logs.Contains("cannot be trusted, making it again: " + env +
                            " can be written by others (mode 0777)"))
      << logs.Text();
  EXPECT_FALSE(fs::exists(env + "/planted.pth"));
  EXPECT_EQ(modeOf(env), 0755U);
  // Removed as a folder: micromamba would have acted on package records others could write.
  std::ifstream in(calls);
  const std::string asked((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(asked, Not(HasSubstr("env remove"))) << asked;
  EXPECT_THAT(asked, HasSubstr("env create")) << asked;
}

TEST(EnvTrustPosix, ABaseEnvOthersCouldChangeIsRefusedByARunAndBuiltAgainByAnInstall) {
  testing::StandinInstall mm;
  const std::string deps = "dependencies:\n  - python=3.11.2\n";
  mm.CreateEnv("base-rpa-env", deps);
  const std::string env = mm.EnvDir("base-rpa-env");
  ASSERT_EQ(::chmod(env.c_str(), 0777), 0);
  std::ofstream(env + "/planted.pth") << "import os\n";
  qrp::testing::LogCapture logs(log::LevelDebug);

  config::Conda cfg;
  cfg.InstallationPath = mm.Root();
  cfg.DownloadPath = mm.Scratch("dl");
  fs::create_directories(cfg.DownloadPath);
  cfg.BaseDependencies = Base64Encode(deps);
  cfg.Executor.CondaFileName = "conda.yaml";
  cfg.Executor.ScriptFileName = "app.py";
  // The base deps file it was built from is the configured one: only its state makes it rebuilt.
  mm.Write("dl/conda.yaml", deps);
  auto conda =
      New(cfg, nullptr, std::make_shared<testing::RealExecutor>(), std::make_shared<ContextCmd>(),
          std::make_shared<InstallCmd>(ShellKind::Posix), std::make_shared<EnvCmd>(),
          {.shell = ShellKind::Posix, .pauseAfterRun = std::chrono::milliseconds(0)});

  mm.Write("work/r1/app.py", testing::BotScript());
  mm.Write("work/r1/conda.yaml", "dependencies:\n  - python=3.11\n");
  auto details = std::make_shared<task::ExecutionDetails>();
  ErrorPtr err =
      conda->Execute(Context(), "txn-r1", OpenWork(mm.Scratch("work/r1")), "system", details, "r1");
  EXPECT_THAT(err, HasErrorText(HasSubstr("base env " + env + " cannot be trusted")));
  EXPECT_EQ(details->ScannerOutLogs(), "") << "the bot ran";

  ASSERT_THAT(conda->validateBaseEnv("txn-i"), IsOk()) << logs.Text();
  EXPECT_TRUE(logs.Contains("base env " + env + " cannot be trusted")) << logs.Text();
  EXPECT_FALSE(fs::exists(env + "/planted.pth"));
  EXPECT_EQ(modeOf(env), 0755U);
  EXPECT_TRUE(fs::exists(mm.EnvDir("base-rpa-env") + "/" + std::string(kBaseEnvMarkerName)));

  EXPECT_THAT(
      conda->Execute(Context(), "txn-r2", OpenWork(mm.Scratch("work/r1")), "system", details, "r2"),
      IsOk())
      << logs.Text();
}

} // namespace
} // namespace qrp::conda
