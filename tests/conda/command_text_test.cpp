// Command texts of both flavours, byte for byte, with and without paths that need quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conda/command.h"
#include "conda/command_text.h"
#include "support/error_matchers.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;

const std::string kWinRoot = R"(C:\Tools\mm)";
const std::string kWinActivate =
    R"(C:\Tools\mm\micromamba.exe shell hook -s cmd.exe -p C:\Tools\mm && C:\Tools\mm\condabin\mamba_hook.bat)";

struct TextCase {
  const char* name;
  std::string got;
  std::string want;
};

TEST(CommandText, WindowsTextsAreExact) {
  const std::vector<std::string> twoArgs{"A", "B"};
  const TextCase cases[] = {
      {"shell", ShellProgram(ShellKind::Windows) + " " + ShellSwitch(ShellKind::Windows), "cmd /c"},
      {"executable", ExecutablePath(ShellKind::Windows, kWinRoot), R"(C:\Tools\mm\micromamba.exe)"},
      {"executable from a messy path", ExecutablePath(ShellKind::Windows, R"(C:/Tools//x/../mm/)"),
       R"(C:\Tools\mm\micromamba.exe)"},
      {"activate", ActivateCmd(ShellKind::Windows, kWinRoot), kWinActivate},
      // The hook command takes the installation path as configured; the two paths are cleaned.
      {"activate keeps the configured root", ActivateCmd(ShellKind::Windows, "C:/Tools//mm/"),
       R"(C:\Tools\mm\micromamba.exe shell hook -s cmd.exe -p C:/Tools//mm/ && C:\Tools\mm\condabin\mamba_hook.bat)"},
      {"cd", ChangeDirCmd(ShellKind::Windows, R"(C:\work\e1)"), R"(cd /d C:\work\e1)"},
      {"activate env", EnvActivateCmd(kBotEnvName), "micromamba activate bot-rpa-env"},
      {"deactivate", EnvDeactivateCmd(), "micromamba deactivate"},
      {"create bot env",
       EnvCreateCmd(ShellKind::Windows, R"(C:\work\e1\conda.yaml)", kBotEnvName, kWinRoot,
                    kCondaForgeChannel),
       R"(micromamba env create -f C:\work\e1\conda.yaml -n bot-rpa-env -y -q -r C:\Tools\mm -c conda-forge)"},
      {"create base env ends in a blank",
       EnvCreateCmd(ShellKind::Windows, R"(D:\dl\conda.yaml)", kBaseEnvName, kWinRoot, ""),
       R"(micromamba env create -f D:\dl\conda.yaml -n base-rpa-env -y -q -r C:\Tools\mm )"},
      {"remove", EnvRemoveCmd(kBotEnvName), "micromamba env remove -n bot-rpa-env -y"},
      {"export", EnvExportCmd(kWinActivate, kBaseEnvName),
       kWinActivate + " && micromamba env --name base-rpa-env export"},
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
  const TextCase cases[] = {
      {"activate", ActivateCmd(ShellKind::Windows, root),
       R"("C:\Program Files\Quorvane\mm\micromamba.exe" shell hook -s cmd.exe -p "C:\Program Files\Quorvane\mm" && "C:\Program Files\Quorvane\mm\condabin\mamba_hook.bat")"},
      {"cd", ChangeDirCmd(ShellKind::Windows, R"(C:\my work\e1)"), R"(cd /d "C:\my work\e1")"},
      {"create",
       EnvCreateCmd(ShellKind::Windows, R"(C:\my work\conda.yaml)", kBotEnvName, root,
                    kCondaForgeChannel),
       R"(micromamba env create -f "C:\my work\conda.yaml" -n bot-rpa-env -y -q -r "C:\Program Files\Quorvane\mm" -c conda-forge)"},
      {"version", VersionCmd(ShellKind::Windows, root + R"(\micromamba.exe)"),
       R"("C:\Program Files\Quorvane\mm\micromamba.exe" --version)"},
      {"operator characters", ChangeDirCmd(ShellKind::Windows, R"(C:\a&b)"), R"(cd /d "C:\a&b")"},
      // A closing quote after a backslash would read as an escaped quote to the programs that
      // split their command line by the C runtime's rule.
      {"root with a trailing separator", ActivateCmd(ShellKind::Windows, root + "\\"),
       R"("C:\Program Files\Quorvane\mm\micromamba.exe" shell hook -s cmd.exe -p "C:\Program Files\Quorvane\mm" && "C:\Program Files\Quorvane\mm\condabin\mamba_hook.bat")"},
      {"several trailing separators",
       EnvCreateCmd(ShellKind::Windows, R"(C:\my work\conda.yaml)", kBotEnvName, root + "\\\\", ""),
       R"(micromamba env create -f "C:\my work\conda.yaml" -n bot-rpa-env -y -q -r "C:\Program Files\Quorvane\mm" )"},
      {"work folder with a trailing separator", ChangeDirCmd(ShellKind::Windows, R"(D:\my work\)"),
       R"(cd /d "D:\my work")"},
      {"drive root needs no quotes", ChangeDirCmd(ShellKind::Windows, R"(D:\)"), R"(cd /d D:\)"},
      {"blank and brackets, trailing separator", ChangeDirCmd(ShellKind::Windows, R"x(D:\ (x)\)x"),
       R"x(cd /d "D:\ (x)")x"},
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
      {"activate", ActivateCmd(ShellKind::Posix, "/opt/mm"),
       R"x(eval "$(/opt/mm/micromamba shell hook -s posix -p /opt/mm)")x"},
      {"activate with a blank", ActivateCmd(ShellKind::Posix, "/opt/my mm"),
       R"x(eval "$('/opt/my mm/micromamba' shell hook -s posix -p '/opt/my mm')")x"},
      {"cd", ChangeDirCmd(ShellKind::Posix, "/w/$HOME;x"), "cd '/w/$HOME;x'"},
      {"create",
       EnvCreateCmd(ShellKind::Posix, "/w/e 1/conda.yaml", kBotEnvName, "/opt/mm",
                    kCondaForgeChannel),
       "micromamba env create -f '/w/e 1/conda.yaml' -n bot-rpa-env -y -q -r /opt/mm -c "
       "conda-forge"},
      {"script", ScriptRunCmd(ShellKind::Posix, "app.py", args), R"(python app.py A 'it'\''s' '')"},
      {"version", VersionCmd(ShellKind::Posix, "/opt/mm/micromamba"),
       "/opt/mm/micromamba --version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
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
