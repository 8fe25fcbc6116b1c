// The contract of the Windows stand-in micromamba.exe (tests/fixtures/win) with the real program:
// the same rows, with the plugin's own command texts run by cmd /c as the plugin runs them
// (rawcmd.exe), against the stand-in in 1.x and in 2.x mode and against the real micromamba.exe
// of each version named in QRP_WIN_REAL_MICROMAMBA, under Wine. What the plugin depends on:
//
//   - `shell hook -s cmd.exe` writes the hook's files with LF line ends, and writes them anew
//     on every call;
//   - `micromamba activate` runs micromamba.exe a second time, which writes a temporary script
//     that the activation helper calls; it sets CONDA_PREFIX, CONDA_DEFAULT_ENV, CONDA_SHLVL=1
//     and puts the environment first on PATH, and `micromamba deactivate` takes CONDA_SHLVL back
//     to 0;
//   - mamba_hook.bat does nothing while CONDA_SHLVL is set;
//   - `env remove` leaves the hook's files alone;
//   - `env create` rewrites them only where the real 2.x does: when it compiles the .pyc files of
//     noarch python packages, and not when CONDA_BAT names the existing micromamba.bat; 1.x never.
//
// The real program's activation helper needs the harness's W1 step under Wine (wine_support.h),
// and mamba_hook.bat its W4 step; the stand-in's helper has the plain form of that line already.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_process.h"
#include "support/e2e_sandbox.h"
#include "support/temp_dir.h"
#include "wine/wine_support.h"

namespace qrp::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace wine;

// One program under contract: the stand-in in a version's mode, or the real one.
struct Program {
  std::string version;
  std::string executable;
  bool standIn = false;
  [[nodiscard]] bool is2x() const { return version.rfind("1.", 0) != 0; }
  [[nodiscard]] std::string Label() const {
    return (standIn ? "stand-in " : "micromamba.exe ") + version;
  }
};

std::vector<Program> programs() {
  const std::string standin = EnvOr("QRP_WIN_STANDIN_DIR", "") + "/micromamba.exe";
  std::vector<Program> out = {{"1.5.12", standin, true}, {"2.8.1", standin, true}};
  std::string_view rest = std::getenv("QRP_WIN_REAL_MICROMAMBA") != nullptr
                              ? std::getenv("QRP_WIN_REAL_MICROMAMBA")
                              : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      out.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)), false});
    }
  }
  return out;
}

// The offline channel (tests/wine/make_win_channel.py) for the real program's env create.
const std::string& mambarc() {
  static TempDir dir;
  static const std::string file = [] {
    const std::string channels = dir.Path("channels");
    const std::string command = "/usr/bin/python3 '" +
                                SourcePath("tests/wine/make_win_channel.py") + "' --python-exe '" +
                                EnvOr("QRP_WIN_STANDIN_DIR", "") + "/python.exe' '" + channels +
                                "/conda-forge' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string rc = dir.Path("mambarc.yml");
    std::ofstream(rc) << "channels:\n  - conda-forge\nchannel_alias: file:///Z:" << channels
                      << "\n";
    return rc;
  }();
  return file;
}

// A cmd.exe text quoted as the plugin quotes a path holding a blank.
std::string q(const std::string& path) {
  return "\"" + path + "\"";
}

// A root R (a blank in its path, as below "Program Files") holding the program as
// R\micromamba.exe, as an install leaves it.
class Root {
public:
  explicit Root(const Program& p) : program_(p) {
    unix_ = dir_.Path("contract root");
    fs::create_directories(unix_);
    fs::create_directories(dir_.Path("tmp"));
    fs::copy_file(p.executable, unix_ + "/micromamba.exe");
    if (p.standIn) {
      std::ofstream(unix_ + "/micromamba.version") << p.version << "\n";
    }
    adapter_ = std::make_unique<WineActivateLineAdapter>(unix_ + "/condabin");
  }
  [[nodiscard]] std::string Win() const { return WinPath(unix_); }
  [[nodiscard]] const std::string& Unix() const { return unix_; }
  [[nodiscard]] std::string Exe() const { return Win() + "\\micromamba.exe"; }
  [[nodiscard]] std::string TmpUnix() const { return dir_.Path("tmp"); }

  // The plugin's texts (src/conda/command/command_text.cpp, Windows).
  [[nodiscard]] std::string HookText() const {
    return q(Exe()) + " -r " + q(Win()) + " shell hook -s cmd.exe";
  }
  [[nodiscard]] std::string ActivateText() const {
    return "call " + q(Win() + "\\condabin\\mamba_hook.bat");
  }
  [[nodiscard]] std::string EnvCreateText(const std::string& file, const std::string& name) const {
    return q(Exe()) + " env create -f " + q(file) + " -n " + name + " -y -q -r " + q(Win()) +
           " -c conda-forge";
  }
  [[nodiscard]] std::string EnvRemoveText(const std::string& name) const {
    return q(Exe()) + " env remove -n " + name + " -y -r " + q(Win());
  }
  // An environment file in the root's folder; its Windows path.
  [[nodiscard]] std::string EnvFile(const std::string& name, const std::string& deps) const {
    const std::string file = dir_.Path(name + ".yml");
    std::ofstream(file) << "name: " << name << "\nchannels:\n  - conda-forge\ndependencies:\n"
                        << deps;
    return WinPath(file);
  }

  // Runs one command text through cmd /c, as the plugin does: MAMBA_ROOT_PREFIX=R, no
  // CONDA_SHLVL, the run's own temporary folder, the channel, and (W4) the DOSKEY shim.
  ChildRun Cmd(const std::string& text,
               std::vector<std::pair<std::string, std::string>> env = {}) const {
    const std::string file = dir_.Path("line.txt");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    env.emplace_back("MAMBA_ROOT_PREFIX", Win());
    env.emplace_back("QRP_WINE_TMP", WinPath(TmpUnix()));
    env.emplace_back("MAMBARC", WinPath(mambarc()));
    if (const std::string shims = WineDoskeyShimDir(EnvOr("QRP_WIN_STANDIN_DIR", ""));
        !shims.empty()) {
      env.emplace_back("WINEPATH", WinPath(shims));
    }
    const std::string rawcmd = EnvOr("QRP_WIN_STANDIN_DIR", "") + "/rawcmd.exe";
    ChildRun run =
        RunChild({WineProgram(), rawcmd, WinPath(file)},
                 {.workDir = dir_.Path(), .env = env, .timeout = std::chrono::seconds(300)});
    adapter_->Sweep(); // W1: before the next command reads the helper
    return run;
  }

  // The modification times of the hook's files the adapter never touches.
  [[nodiscard]] std::map<std::string, fs::file_time_type> HookTimes() const {
    std::map<std::string, fs::file_time_type> times;
    for (const char* f : {"condabin/mamba_hook.bat", "condabin/micromamba.bat"}) {
      std::error_code ec;
      times[f] = fs::last_write_time(unix_ + "/" + f, ec);
    }
    return times;
  }

private:
  Program program_;
  TempDir dir_;
  std::string unix_;
  std::unique_ptr<WineActivateLineAdapter> adapter_;
};

// The value of NAME in the output of cmd's `set` (the last one printed), or "(unset)". The rows
// print every variable: Wine's cmd takes the blank before `&&` into the name of `set NAME`.
std::string setValue(const std::string& out, const std::string& name) {
  std::string value = "(unset)";
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line =
        out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Windows's variable names know no case (PATH may be printed as Path).
    if (line.size() > name.size() && line[name.size()] == '=' &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        })) {
      value = line.substr(name.size() + 1);
    }
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return value;
}

class WineContract : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(EnvOr("QRP_WIN_STANDIN_DIR", "") + "/rawcmd.exe"))
        << "QRP_WIN_STANDIN_DIR";
  }
  // The row for every program at once, each in a thread of its own.
  static void eachProgram(const std::function<void(const Program&)>& row) {
    std::vector<std::thread> threads;
    for (const Program& p : programs()) {
      threads.emplace_back([&row, p] {
        SCOPED_TRACE(p.Label());
        row(p);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
};

TEST_F(WineContract, HookWritesItsFilesWithLfLineEndsAnewOnEveryCall) {
  eachProgram([](const Program& p) {
    Root root(p);
    const ChildRun first = root.Cmd(root.HookText());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::string helper =
        p.is2x() ? "condabin/_micromamba_activate.bat" : "condabin/_mamba_activate.bat";
    for (const std::string& f :
         std::vector<std::string>{"condabin/mamba_hook.bat", "condabin/micromamba.bat",
                                  "condabin/activate.bat", "Scripts/activate.bat", helper}) {
      ASSERT_TRUE(fs::is_regular_file(root.Unix() + "/" + f)) << f;
      const std::string text = ReadAll(root.Unix() + "/" + f);
      EXPECT_NE(text.find('\n'), std::string::npos) << f;
      EXPECT_EQ(text.find('\r'), std::string::npos) << f << " has CR LF line ends";
    }
    const std::string hook = ReadAll(root.Unix() + "/condabin/mamba_hook.bat");
    EXPECT_THAT(hook, HasSubstr("@IF DEFINED CONDA_SHLVL GOTO :EOF"));
    EXPECT_THAT(hook, HasSubstr("MAMBA_EXE=" + root.Exe()));
    EXPECT_THAT(hook, HasSubstr("@SET CONDA_SHLVL=0"));
    const std::string shim = ReadAll(root.Unix() + "/condabin/micromamba.bat");
    EXPECT_THAT(shim, HasSubstr(p.is2x() ? "@CALL \"%MAMBA_EXE%\" %*" : "@CALL %MAMBA_EXE% %*"));
    EXPECT_THAT(shim, HasSubstr("MAMBA_ROOT_PREFIX=" + root.Win()));

    const auto before = root.HookTimes();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ChildRun second = root.Cmd(root.HookText());
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const auto after = root.HookTimes();
    for (const auto& [f, t] : before) {
      EXPECT_NE(after.at(f), t) << f << " was not written anew";
    }
  });
}

TEST_F(WineContract, ActivationRunsTheProgramAgainThroughATemporaryScript) {
  eachProgram([](const Program& p) {
    Root root(p);
    ASSERT_EQ(root.Cmd(root.HookText()).exitCode, 0);
    const ChildRun made =
        root.Cmd(root.EnvCreateText(root.EnvFile("data", "  - rpa-data\n"), "data"));
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const std::string env = root.Win() + "\\envs\\data";
    // CONDA_TEST_SAVE_TEMPS keeps the activation script the second run wrote.
    const ChildRun run = root.Cmd(
        root.ActivateText() + " && micromamba activate data && set && micromamba deactivate && "
                              "echo DEACTIVATED && set",
        {{"CONDA_TEST_SAVE_TEMPS", "1"}});
    const size_t split = run.out.find("DEACTIVATED");
    ASSERT_NE(split, std::string::npos) << run.out << run.err;
    const std::string active = run.out.substr(0, split);
    const std::string after = run.out.substr(split);
    EXPECT_EQ(setValue(active, "CONDA_PREFIX"), env) << run.out << run.err;
    EXPECT_EQ(setValue(active, "CONDA_DEFAULT_ENV"), "data") << run.out;
    EXPECT_EQ(setValue(active, "CONDA_SHLVL"), "1") << run.out;
    EXPECT_EQ(setValue(active, "PATH").rfind(env + ";", 0), 0u) << setValue(active, "PATH");
    EXPECT_EQ(setValue(after, "CONDA_SHLVL"), "0") << run.out;
    EXPECT_EQ(setValue(after, "CONDA_PREFIX"), "(unset)") << run.out;
    EXPECT_THAT(run.err, Not(HasSubstr(kWineUnknownCommand)));
    // The scripts of the two program runs (activate, deactivate) stayed in the temporary folder.
    int scripts = 0;
    bool setsPrefix = false;
    for (const auto& e : fs::directory_iterator(root.TmpUnix())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("mamba_act", 0) == 0 && e.path().extension() == ".bat") {
        ++scripts;
        setsPrefix =
            setsPrefix || ReadAll(e.path()).find("CONDA_PREFIX=" + env) != std::string::npos;
      }
    }
    EXPECT_EQ(scripts, 2);
    EXPECT_TRUE(setsPrefix);
  });
}

TEST_F(WineContract, HookDoesNothingWhileCondaShlvlIsSet) {
  eachProgram([](const Program& p) {
    Root root(p);
    ASSERT_EQ(root.Cmd(root.HookText()).exitCode, 0);
    const ChildRun hooked = root.Cmd(root.ActivateText() + " && set");
    EXPECT_EQ(setValue(hooked.out, "MAMBA_BAT"), root.Win() + "\\condabin\\micromamba.bat")
        << hooked.out << hooked.err;
    EXPECT_EQ(setValue(hooked.out, "CONDA_SHLVL"), "0") << hooked.out;
    const ChildRun skipped = root.Cmd(root.ActivateText() + " && set", {{"CONDA_SHLVL", "0"}});
    EXPECT_EQ(setValue(skipped.out, "MAMBA_BAT"), "(unset)") << skipped.out;
  });
}

TEST_F(WineContract, EnvRemoveLeavesTheHookAlone) {
  eachProgram([](const Program& p) {
    Root root(p);
    ASSERT_EQ(root.Cmd(root.HookText()).exitCode, 0);
    const ChildRun made =
        root.Cmd(root.EnvCreateText(root.EnvFile("data", "  - rpa-data\n"), "data"));
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const auto before = root.HookTimes();
    const ChildRun removed = root.Cmd(root.EnvRemoveText("data"));
    EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(root.Unix() + "/envs/data"));
    EXPECT_EQ(root.HookTimes(), before);
  });
}

TEST_F(WineContract, EnvCreateRewritesTheHookOnlyWhereTheReal2xDoes) {
  eachProgram([](const Program& p) {
    Root root(p);
    ASSERT_EQ(root.Cmd(root.HookText()).exitCode, 0);
    auto t0 = root.HookTimes();
    // No noarch python package: no .pyc to compile.
    ChildRun run = root.Cmd(root.EnvCreateText(root.EnvFile("data", "  - rpa-data\n"), "data"));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(root.HookTimes(), t0) << "rewritten by an environment without python";

    // With python (and so pip and rpa-core, noarch python), CONDA_BAT naming micromamba.bat.
    const std::string deps = "  - python=3.11\n  - rpa-core=1.0.0\n";
    run = root.Cmd(root.EnvCreateText(root.EnvFile("py1", deps), "py1"),
                   {{"CONDA_BAT", root.Win() + "\\condabin\\micromamba.bat"}});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(fs::is_regular_file(root.Unix() + "/envs/py1/python.exe"));
    EXPECT_EQ(root.HookTimes(), t0) << "rewritten although CONDA_BAT was set";

    // The same without CONDA_BAT: 2.x writes the hook anew, 1.x does not.
    run = root.Cmd(root.EnvCreateText(root.EnvFile("py2", deps), "py2"));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto t2 = root.HookTimes();
    for (const auto& [f, t] : t0) {
      if (p.is2x()) {
        EXPECT_NE(t2.at(f), t) << f << " not rewritten by 2.x's env create";
      } else {
        EXPECT_EQ(t2.at(f), t) << f << " rewritten by 1.x's env create";
      }
    }
  });
}

} // namespace
} // namespace qrp::testing
