// The execution pipeline's POSIX side: folder modes and links planted in the profile.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pipeline_fixture.h"
#include "support/error_matchers.h"

namespace qrp::rpa {
namespace {

namespace fs = std::filesystem;
using test::PipelineTest;
using test::wellBehavedBot;

// A system run's folder and its output hold the task's script and inputs: the service account's
// alone.
TEST_F(PipelineTest, SystemRunFoldersAreTheServiceAccountsAlone) {
  const std::string work = root.Path("work/r1");
  fs::perms workMode{}, outputMode{};
  conda->behaviour = [&](const Context& ctx, const fakes::BotCall& call, const auto& d) {
    workMode = fs::status(work).permissions() & fs::perms::all;
    outputMode = fs::status(work + "/Output").permissions() & fs::perms::all;
    return wellBehavedBot(ctx, call, d);
  };
  ASSERT_THAT(run(), ::qrp::testing::IsOk());
  EXPECT_EQ(workMode, fs::perms::owner_all);
  EXPECT_EQ(outputMode, fs::perms::owner_all);
}

TEST_F(PipelineTest, UserOutputFolderIsNeverMadeOrRemovedThroughALink) {
  task.Context = "user";
  conda->behaviour = wellBehavedBot;

  // "rpa" in the profile replaced by a link to a folder the user may not write.
  fs::create_directories(root.Path("victim/r1"));
  std::ofstream(root.Path("victim/r1/keep")) << "keep";
  fs::create_directory_symlink(root.Path("victim"), home->home + "/rpa");
  auto text = failure(run());
  EXPECT_EQ(text.rfind("code: CondaExecutionError, message: failed to create output directory", 0),
            0u)
      << text;
  EXPECT_TRUE(fs::exists(root.Path("victim/r1/keep")));

  // The run's own folder replaced by a link.
  fs::remove(home->home + "/rpa");
  fs::create_directories(home->home + "/rpa");
  fs::create_directory_symlink(root.Path("victim/r1"), home->home + "/rpa/r1");
  task.Inputs.clear();
  EXPECT_NE(failure(run()), "");
  EXPECT_TRUE(fs::exists(root.Path("victim/r1/keep")));
  fs::remove(home->home + "/rpa/r1");
  EXPECT_TRUE(conda->Calls().empty());
}

} // namespace
} // namespace qrp::rpa
