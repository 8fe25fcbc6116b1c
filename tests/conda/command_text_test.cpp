// Command texts of both flavours, byte for byte, with and without paths that need quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conda/command/command.h"
#include "conda/command/command_text.h"
#include "support/error_matchers.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

const std::string kWinRoot = R"(C:\Tools\mm)";
const std::string kWinActivate = R"(call C:\Tools\mm\condabin\mamba_hook.bat)";
const std::string kPosixActivate =
    R"x(__qrp_hook="$(/opt/mm/micromamba -r /opt/mm shell hook -s posix)" && { [ -n "$__qrp_hook" ] || { echo 'micromamba shell hook printed nothing' >&2; false; }; } && eval "$__qrp_hook")x";

struct TextCase {
  const char* name;
  std::string got;
  std::string want;
};

// Every micromamba command names its root with "-r R": before "shell" for the hook (the one
// place every version from 1.4.0 takes it there; 2.x refuses -p after "hook"), after the
// subcommand for env create, remove and export. The env commands start the executable by its
// path, never through the hook's micromamba.bat.
TEST(CommandText, WindowsTextsAreExact) {
  const std::vector<std::string> twoArgs{"A", "B"};
  const TextCase cases[] = {
      {"shell", ShellProgram(ShellKind::Windows) + " " + ShellSwitch(ShellKind::Windows), "cmd /c"},
      {"executable", ExecutablePath(ShellKind::Windows, kWinRoot), R"(C:\Tools\mm\micromamba.exe)"},
      {"executable from a messy path", ExecutablePath(ShellKind::Windows, R"(C:/Tools//x/../mm/)"),
       R"(C:\Tools\mm\micromamba.exe)"},
      {"hook", HookCmd(ShellKind::Windows, kWinRoot),
       R"(C:\Tools\mm\micromamba.exe -r C:\Tools\mm shell hook -s cmd.exe)"},
      // The root goes in as configured; the executable's and the scripts' paths are cleaned.
      {"hook keeps the configured root", HookCmd(ShellKind::Windows, "C:/Tools//mm/"),
       R"(C:\Tools\mm\micromamba.exe -r C:/Tools//mm/ shell hook -s cmd.exe)"},
      {"activate calls the hook script", ActivateCmd(ShellKind::Windows, kWinRoot), kWinActivate},
      {"activate from a messy root", ActivateCmd(ShellKind::Windows, "C:/Tools//mm/"),
       kWinActivate},
      {"hook script", CmdHookScriptPath(ShellKind::Windows, kWinRoot),
       R"(C:\Tools\mm\condabin\mamba_hook.bat)"},
      {"hook shim", CmdHookShimPath(ShellKind::Windows, kWinRoot),
       R"(C:\Tools\mm\condabin\micromamba.bat)"},
      {"plain path", QuoteArg(ShellKind::Windows, R"(C:\work\e1)"), R"(C:\work\e1)"},
      {"activate env", EnvActivateCmd(kBotEnvName), "micromamba activate bot-rpa-env"},
      {"deactivate", EnvDeactivateCmd(), "micromamba deactivate"},
      {"create bot env",
       EnvCreateCmd(ShellKind::Windows, R"(C:\work\e1\conda.yaml)", kBotEnvName, kWinRoot,
                    kCondaForgeChannel),
       R"(C:\Tools\mm\micromamba.exe env create -f C:\work\e1\conda.yaml -n bot-rpa-env -y -q -r C:\Tools\mm -c conda-forge)"},
      {"create base env ends in a blank",
       EnvCreateCmd(ShellKind::Windows, R"(D:\dl\conda.yaml)", kBaseEnvName, kWinRoot, ""),
       R"(C:\Tools\mm\micromamba.exe env create -f D:\dl\conda.yaml -n base-rpa-env -y -q -r C:\Tools\mm )"},
      {"remove", EnvRemoveCmd(ShellKind::Windows, kBotEnvName, kWinRoot),
       R"(C:\Tools\mm\micromamba.exe env remove -n bot-rpa-env -y -r C:\Tools\mm)"},
      {"export", EnvExportCmd(ShellKind::Windows, kBaseEnvName, kWinRoot),
       R"(C:\Tools\mm\micromamba.exe env export -n base-rpa-env -r C:\Tools\mm)"},
      {"version", VersionCmd(ShellKind::Windows, R"(C:\Tools\mm\micromamba.exe)"),
       R"(C:\Tools\mm\micromamba.exe --version)"},
      {"script with two arguments", ScriptRunCmd(ShellKind::Windows, "app.py", twoArgs),
       "python app.py A B"},
      {"script without arguments ends in a blank", ScriptRunCmd(ShellKind::Windows, "app.py", {}),
       "python app.py "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(CommandText, WindowsPathsWithBlanksAreQuoted) {
  const std::string root = R"(C:\Program Files\Quorvane\mm)";
  const std::string exe = R"("C:\Program Files\Quorvane\mm\micromamba.exe")";
  const TextCase cases[] = {
      {"hook", HookCmd(ShellKind::Windows, root),
       exe + R"( -r "C:\Program Files\Quorvane\mm" shell hook -s cmd.exe)"},
      {"activate", ActivateCmd(ShellKind::Windows, root),
       R"(call "C:\Program Files\Quorvane\mm\condabin\mamba_hook.bat")"},
      {"path", QuoteArg(ShellKind::Windows, R"(C:\my work\e1)"), R"("C:\my work\e1")"},
      {"create",
       EnvCreateCmd(ShellKind::Windows, R"(C:\my work\conda.yaml)", kBotEnvName, root,
                    kCondaForgeChannel),
       exe +
           R"( env create -f "C:\my work\conda.yaml" -n bot-rpa-env -y -q -r "C:\Program Files\Quorvane\mm" -c conda-forge)"},
      {"remove", EnvRemoveCmd(ShellKind::Windows, kBotEnvName, root),
       exe + R"( env remove -n bot-rpa-env -y -r "C:\Program Files\Quorvane\mm")"},
      {"export", EnvExportCmd(ShellKind::Windows, kBaseEnvName, root),
       exe + R"( env export -n base-rpa-env -r "C:\Program Files\Quorvane\mm")"},
      {"version", VersionCmd(ShellKind::Windows, root + R"(\micromamba.exe)"), exe + " --version"},
      {"operator characters", QuoteArg(ShellKind::Windows, R"(C:\a&b)"), R"("C:\a&b")"},
      // A closing quote after a backslash would read as an escaped quote to the programs that
      // split their command line by the C runtime's rule.
      {"hook under a root with a trailing separator", HookCmd(ShellKind::Windows, root + "\\"),
       exe + R"( -r "C:\Program Files\Quorvane\mm" shell hook -s cmd.exe)"},
      {"activate under a root with a trailing separator",
       ActivateCmd(ShellKind::Windows, root + "\\"),
       R"(call "C:\Program Files\Quorvane\mm\condabin\mamba_hook.bat")"},
      {"several trailing separators",
       EnvCreateCmd(ShellKind::Windows, R"(C:\my work\conda.yaml)", kBotEnvName, root + "\\\\", ""),
       exe +
           R"( env create -f "C:\my work\conda.yaml" -n bot-rpa-env -y -q -r "C:\Program Files\Quorvane\mm" )"},
      {"folder with a trailing separator", QuoteArg(ShellKind::Windows, R"(D:\my work\)"),
       R"("D:\my work")"},
      {"drive root needs no quotes", QuoteArg(ShellKind::Windows, R"(D:\)"), R"(D:\)"},
      {"blank and brackets, trailing separator", QuoteArg(ShellKind::Windows, R"x(D:\ (x)\)x"),
       R"x("D:\ (x)")x"},
      {"script name", ScriptRunCmd(ShellKind::Windows, "my bot.py", {}), R"(python "my bot.py" )"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(CommandText, WindowsCommandLineCarriesQuotedTextVerbatim) {
  const std::string text = R"("C:\Program Files\mm\micromamba.exe" --version)";
  EXPECT_TRUE(NeedsRawCommandLine(text));
  EXPECT_FALSE(NeedsRawCommandLine(kWinActivate));
  // cmd strips the outer pair and runs the rest as written.
  EXPECT_EQ(WindowsShellCommandLine("cmd", "/c", text),
            R"(cmd /c ""C:\Program Files\mm\micromamba.exe" --version")");
}

TEST(CommandText, PosixTextsQuoteForSh) {
  const std::vector<std::string> args{"A", "it's", ""};
  const TextCase cases[] = {
      {"shell", ShellProgram(ShellKind::Posix) + " " + ShellSwitch(ShellKind::Posix), "sh -c"},
      {"executable", ExecutablePath(ShellKind::Posix, "/opt//mm/"), "/opt/mm/micromamba"},
      {"hook", HookCmd(ShellKind::Posix, "/opt/mm"),
       "/opt/mm/micromamba -r /opt/mm shell hook -s posix"},
      {"activate", ActivateCmd(ShellKind::Posix, "/opt/mm"), kPosixActivate},
      {"activate with a blank", ActivateCmd(ShellKind::Posix, "/opt/my mm"),
       R"x(__qrp_hook="$('/opt/my mm/micromamba' -r '/opt/my mm' shell hook -s posix)" && { [ -n "$__qrp_hook" ] || { echo 'micromamba shell hook printed nothing' >&2; false; }; } && eval "$__qrp_hook")x"},
      {"path", QuoteArg(ShellKind::Posix, "/w/$HOME;x"), "'/w/$HOME;x'"},
      {"create",
       EnvCreateCmd(ShellKind::Posix, "/w/e 1/conda.yaml", kBotEnvName, "/opt/mm",
                    kCondaForgeChannel),
       "/opt/mm/micromamba env create -f '/w/e 1/conda.yaml' -n bot-rpa-env -y -q -r /opt/mm -c "
       "conda-forge"},
      {"create under a root with a blank",
       EnvCreateCmd(ShellKind::Posix, "/w/conda.yaml", kBaseEnvName, "/opt/my mm", ""),
       "'/opt/my mm/micromamba' env create -f /w/conda.yaml -n base-rpa-env -y -q -r '/opt/my "
       "mm' "},
      {"remove", EnvRemoveCmd(ShellKind::Posix, kBotEnvName, "/opt/my mm"),
       "'/opt/my mm/micromamba' env remove -n bot-rpa-env -y -r '/opt/my mm'"},
      {"export", EnvExportCmd(ShellKind::Posix, kBaseEnvName, "/opt/mm"),
       "/opt/mm/micromamba env export -n base-rpa-env -r /opt/mm"},
      {"script", ScriptRunCmd(ShellKind::Posix, "app.py", args), R"(python app.py A 'it'\''s' '')"},
      {"version", VersionCmd(ShellKind::Posix, "/opt/mm/micromamba"),
       "/opt/mm/micromamba --version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// The root reaches every micromamba process through its environment too: the POSIX hook's shell
// function and the cmd hook's micromamba.bat call micromamba without "-r". mamba_hook.bat does
// nothing while CONDA_SHLVL is set, so Windows drops it.
TEST(CommandText, MicromambaEnvironmentNamesTheRoot) {
  const process::EnvChanges windows = MicromambaEnv(ShellKind::Windows, R"(C:\Program Files\mm\)");
  EXPECT_EQ(windows.set, std::vector<std::string>{R"(MAMBA_ROOT_PREFIX=C:\Program Files\mm\)"});
  EXPECT_EQ(windows.unset, std::vector<std::string>{"CONDA_SHLVL"});
  const process::EnvChanges posix = MicromambaEnv(ShellKind::Posix, "/opt/my mm");
  EXPECT_EQ(posix.set, std::vector<std::string>{"MAMBA_ROOT_PREFIX=/opt/my mm"});
  EXPECT_TRUE(posix.unset.empty());
}

// 2.x's env create, when it compiles noarch packages, rewrites the cmd hook's scripts in place
// unless CONDA_BAT names the shim; sh has no such scripts.
TEST(CommandText, EnvCreateIsToldWhereTheCmdShimIs) {
  const process::EnvChanges windows = EnvCreateEnv(ShellKind::Windows, R"(C:\Program Files\mm\)");
  EXPECT_EQ(windows.set,
            (std::vector<std::string>{R"(MAMBA_ROOT_PREFIX=C:\Program Files\mm\)",
                                      R"(CONDA_BAT=C:\Program Files\mm\condabin\micromamba.bat)"}));
  EXPECT_EQ(windows.unset, std::vector<std::string>{"CONDA_SHLVL"});
  EXPECT_EQ(EnvCreateEnv(ShellKind::Posix, "/opt/mm").set,
            std::vector<std::string>{"MAMBA_ROOT_PREFIX=/opt/mm"});
}

// cmd counts UTF-16 code units up to 8191; sh's argument is counted in bytes against the host
// bound. The error names both numbers.
TEST(CommandText, ShellTextLengthIsCheckedAgainstTheShellsLimit) {
  EXPECT_EQ(ShellTextLimit(ShellKind::Windows), 8191u);
  const std::string euro = "\xe2\x82\xac";      // one unit, three bytes
  const std::string emoji = "\xf0\x9f\x98\x80"; // two units (a surrogate pair), four bytes
  EXPECT_EQ(ShellTextLength(ShellKind::Windows, "ab" + euro + emoji), 5u);
  EXPECT_EQ(ShellTextLength(ShellKind::Posix, "ab" + euro + emoji), 9u);

  EXPECT_THAT(CheckShellTextLength(ShellKind::Windows, std::string(8191, 'x'), 8191), IsOk());
  ErrorPtr err = CheckShellTextLength(ShellKind::Windows, std::string(8190, 'x') + emoji, 8191);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "the command line is 8192 characters long, over cmd's limit of 8191 "
                         "characters; the bot's inputs make up most of it");
  err = CheckShellTextLength(ShellKind::Posix, std::string(100, 'x') + euro, 102);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "the command line is 103 bytes long, over the limit of 102 bytes for "
                         "the argument of sh -c; the bot's inputs make up most of it");
}

TEST(CommandText, FormatCommandsJoinsWithAnd) {
  EXPECT_EQ(formatCommands(std::vector<std::string>{}), "");
  EXPECT_EQ(formatCommands(std::vector<std::string>{"a b"}), "a b");
  EXPECT_EQ(formatCommands(std::vector<std::string>{"a", "b", "c"}), "a && b && c");
}

} // namespace
} // namespace qrp::conda
