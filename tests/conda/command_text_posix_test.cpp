#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "conda/command/command.h"
#include "conda/command/command_text.h"
#include "conda/conda_fakes.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

// The kernel refuses one argument string of 32 pages or more.
TEST(CommandTextPosix, ShLimitStaysBelowThirtyTwoPages) {
  const size_t posix = ShellTextLimit(ShellKind::Posix);
  EXPECT_GT(posix, 64u * 1024);
  EXPECT_LT(posix, static_cast<size_t>(::sysconf(_SC_PAGESIZE)) * 32);
}

// The activation stops the line when the hook fails, with the hook's status, or prints nothing
// (status 1 and a message), instead of the line failing later at "micromamba: not found".
// The real hook only defines the function; it finds the root in MAMBA_ROOT_PREFIX.
TEST(CommandTextPosix, ActivationFailsWithItsHook) {
  struct Case {
    const char* name;
    std::string hook;                 // the body of the script standing in for micromamba
    std::optional<std::string> error; // nullopt: the line runs on
    std::string stderrHas;
  };
  const Case cases[] = {
      {"hook refused", "echo 'The following argument was not expected: -p /r' >&2; exit 109",
       "exit status 109", "not expected"},
      {"hook prints nothing", "exit 0", "exit status 1", "micromamba shell hook printed nothing"},
      {"hook works",
       R"([ "$1 $3 $4 $5 $6" = "-r shell hook -s posix" ] || exit 7
echo 'micromamba() { echo "activated $2 under $MAMBA_ROOT_PREFIX"; }')",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrp::testing::TempDir dir;
    const std::string root = dir.Path("my mm");
    testing::WriteHostScript(root + "/micromamba", c.hook, "");
    Command command = newMicromambaCommand(
        "activation", {ActivateCmd(ShellKind::Posix, root), "micromamba activate base-rpa-env"},
        ShellKind::Posix, root);
    auto cmd = newDirectCmd(command);
    auto out = cmd->CombinedOutput();
    if (!c.error) {
      ASSERT_THAT(out, ::qrp::testing::IsOk());
      EXPECT_EQ(*out, "activated base-rpa-env under " + root + "\n");
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error()->Text(), *c.error);
    auto again = newDirectCmd(command);
    auto err = again->StderrPipe();
    ASSERT_THAT(err, ::qrp::testing::IsOk());
    ASSERT_THAT(again->Start(), ::qrp::testing::IsOk());
    auto text = process::ReadAll(**err);
    (void)again->Wait();
    ASSERT_THAT(text, ::qrp::testing::IsOk());
    EXPECT_NE(text->find(c.stderrHas), std::string::npos) << *text;
  }
}

} // namespace
} // namespace qrp::conda
