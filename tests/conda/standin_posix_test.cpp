// The stand-in micromamba answers the way the real one does where the plugin depends on it
// (measured on 1.5.12 and 2.8.1): a stand-in that agreed with wrong assumptions once hid that
// every bot run failed against the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "conda/conda_fakes.h"
#include "process/process.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string out, err;
};

// Runs the stand-in through sh with HOME set to `home` and the given environment additions.
Answer run(const testing::StandinInstall& mm, const std::string& home, const std::string& args,
           const std::vector<std::string>& env = {}) {
  std::string line(1, '\'');
  line.append(mm.Executable()).append("' ").append(args);
  process::Cmd cmd(Context(), "sh", {"-c", line});
  std::vector<std::string> set{"HOME=" + home};
  set.insert(set.end(), env.begin(), env.end());
  cmd.SetEnvChanges({set, {"MAMBA_ROOT_PREFIX"}});
  auto out = cmd.StdoutPipe();
  auto err = cmd.StderrPipe();
  EXPECT_THAT(cmd.Start(), ::qrp::testing::IsOk());
  Answer answer;
  std::string errText;
  std::thread reader([&] { errText = process::ReadAll(**err).value_or(""); });
  answer.out = process::ReadAll(**out).value_or("");
  reader.join();
  (void)cmd.Wait();
  answer.status = cmd.ExitCode();
  answer.err = errText;
  return answer;
}

TEST(StandinMicromamba, AnswersAsTheRealOne) {
  struct Case {
    const char* name;
    const char* version;
    std::string args; // "R" stands for the root
    bool rootInEnv;   // MAMBA_ROOT_PREFIX=R
    int status;
    std::string outHas;   // "" : nothing asked of it
    std::string outLacks; // "" : nothing asked of it
    std::string errHas;
  };
  const Case cases[] = {
      {"2.x refuses -p after shell hook", "2.8.1", "shell hook -s posix -p R", false, 109, "",
       "micromamba()", "The following argument was not expected: -p"},
      {"2.x takes -r before shell", "2.8.1", "-r R shell hook -s posix", false, 0, "micromamba()",
       "MAMBA_ROOT_PREFIX", ""},
      {"1.5 takes -p after shell hook, exporting no root", "1.5.12", "shell hook -s posix -p R",
       false, 0, "micromamba()", "MAMBA_ROOT_PREFIX", ""},
      {"1.4.0 refuses -r after shell hook", "1.4.0", "shell hook -s posix -r R", false, 109, "", "",
       "not expected: -r"},
      {"env remove without a root looks in the default root", "1.5.12",
       "env remove -n base-rpa-env -y", false, 1, "", "",
       "No prefix found at: HOME/micromamba/envs/base-rpa-env"},
      {"env remove finds the root in MAMBA_ROOT_PREFIX", "2.8.1", "env remove -n base-rpa-env -y",
       true, 0, "Environment removed at prefix: R/envs/base-rpa-env", "", ""},
      {"export without a root lists nothing, with status 0", "1.5.12", "env export -n base-rpa-env",
       false, 0, "dependencies:", "python", ""},
      {"1.x export: items at the line's start, no pip", "1.5.12", "env export -n base-rpa-env -r R",
       false, 0, "\n- python=3.11=standin_0\n", "openpyxl", ""},
      {"2.x export: indented, pip list, prefix", "2.8.1", "env export -n base-rpa-env -r R", false,
       0,
       "\n  - python=3.11=standin_0\n  - pip:\n    - openpyxl==3.0.9\n\nprefix: "
       "\"R/envs/base-rpa-env\"",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandinInstall mm("mm", c.version);
    mm.CreateEnv("base-rpa-env",
                 "dependencies:\n  - python=3.11\n  - pip:\n    - openpyxl==3.0.9\n");
    const std::string home = mm.Scratch("home");
    const auto fill = [&](std::string text) {
      for (const auto& [word, value] : {std::pair<std::string, std::string>{"HOME", home},
                                        std::pair<std::string, std::string>{"R", mm.Root()}}) {
        for (size_t at = text.find(word); at != std::string::npos;
             at = text.find(word, at + value.size())) {
          const bool wordEnd = at + word.size() == text.size() ||
                               !std::isalnum(static_cast<unsigned char>(text[at + word.size()]));
          const bool wordStart = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
          if (wordStart && wordEnd) {
            text.replace(at, word.size(), value);
          }
        }
      }
      return text;
    };
    std::vector<std::string> env;
    if (c.rootInEnv) {
      env.push_back("MAMBA_ROOT_PREFIX=" + mm.Root());
    }
    const Answer a = run(mm, home, fill(c.args), env);
    EXPECT_EQ(a.status, c.status) << a.err;
    if (!c.outHas.empty()) {
      EXPECT_THAT(a.out, HasSubstr(fill(c.outHas)));
    }
    if (!c.outLacks.empty()) {
      EXPECT_THAT(a.out, Not(HasSubstr(c.outLacks)));
    }
    if (!c.errHas.empty()) {
      EXPECT_THAT(a.err, HasSubstr(fill(c.errHas)));
    }
  }
}

} // namespace
} // namespace qrp::conda
