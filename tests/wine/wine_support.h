// Helpers of the Wine tables: Wine's program, the paths Wine gives files of the build machine,
// and the harness's adaptations to what only Wine gets wrong (README, "Verified on Windows").
//
// The adaptations are steps of the harness, never of the product: they touch only files that
// micromamba wrote and the test machine's own Wine prefix, and each is named after the Wine
// limit it works around (W1, W2, W4 of the micromamba.exe feasibility report):
//
//   W1  WineActivateLineAdapter   Wine 8.0's cmd does not keep `& @SET X=%%~A` inside a
//                                 `FOR /F ... DO` body, so the line of the real
//                                 _micromamba_activate.bat / _mamba_activate.bat that hands the
//                                 activation script's path out of SETLOCAL leaves it empty and
//                                 activation sets nothing. The adapter rewrites that one line,
//                                 every time micromamba has (re)written the file, to the plain
//                                 form `@ENDLOCAL & @SET "_TEMP_SCRIPT_PATH=%_TEMP_SCRIPT_PATH%"`.
//   W2  JudgedByTheBotsReport     Wine's `&&` goes on after a batch that failed, so a run line's
//                                 status does not show whether the activation worked: the bot
//                                 rows are judged by what the bot reports of its environment.
//   W6  (WineActivateLineAdapter) Wine's cmd does not go round a `FOR /L ... DO @( ... )` loop
//                                 whose body holds an `IF ... ( ... GOTO ... )` block: when the
//                                 IF is false it reads the closing `)` as a command and leaves
//                                 the loop. The helper's loop that makes %TMP%\conda-!RANDOM!
//                                 then never tries a second name, and Wine's !RANDOM! starts at
//                                 the same value in cmd processes started close together, so
//                                 two activations at once (or one after a failed one that left
//                                 its folder) fail. The adapter writes the same loop with labels.
//   W4  WineDoskeyShim            Wine has no DOSKEY, which mamba_hook.bat calls: a no-op
//                                 doskey.exe (tests/fixtures/win, folder wine-shims) is put on
//                                 the Windows PATH of the plugin through WINEPATH, as Windows has
//                                 one in its system folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qrp::testing::wine {

inline std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Wine, found on PATH (the child is started with execve, which does not search).
inline std::string WineProgram() {
  std::string_view dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "wine";
    if (std::filesystem::is_regular_file(candidate)) {
      return candidate.string();
    }
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return "/usr/bin/wine";
}

// The path Wine gives a file of the build machine: its root is drive Z:.
inline std::string WinPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out) {
    if (c == '/') {
      c = '\\';
    }
  }
  return out;
}

// The build machine's path of a Windows path on drive Z: or C: (the Wine prefix's drive_c).
inline std::string UnixPath(const std::string& winPath) {
  std::string rest = winPath.size() >= 2 ? winPath.substr(2) : std::string();
  for (char& c : rest) {
    if (c == '\\') {
      c = '/';
    }
  }
  if (winPath.rfind("C:", 0) == 0 || winPath.rfind("c:", 0) == 0) {
    return EnvOr("WINEPREFIX", EnvOr("HOME", "/root") + "/.wine") + "/drive_c" + rest;
  }
  return rest;
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
            : std::string();
}

// W1: the line Wine's cmd gets wrong, as micromamba 1.5.12 and 2.8.1 write it, and the one the
// harness puts in its place.
inline constexpr std::string_view kWineBrokenActivateLine =
    R"(@FOR /F "delims=" %%A in (""!_TEMP_SCRIPT_PATH!"") DO @ENDLOCAL & @SET _TEMP_SCRIPT_PATH=%%~A)";
inline constexpr std::string_view kWineActivateLine =
    R"(@ENDLOCAL & @SET "_TEMP_SCRIPT_PATH=%_TEMP_SCRIPT_PATH%")";
// The last line of the file: a file that holds it has been written whole.
inline constexpr std::string_view kActivateLastLine =
    R"(@SET "PROMPT=%CONDA_PROMPT_MODIFIER%%PROMPT%")";

// W6: the temporary folder loop as micromamba 1.5.12 and 2.8.1 write it, and the same loop with
// labels (up to 100 names, then the file's own failure line).
inline constexpr std::string_view kWineBrokenTempLoop =
    "@FOR /L %%I IN (1,1,100) DO @(\n"
    "    SET UNIQUE_DIR=%TMP%\\conda-!RANDOM!\n"
    "    MKDIR !UNIQUE_DIR! > NUL 2>&1\n"
    "    IF NOT ERRORLEVEL 1 (\n"
    "        SET UNIQUE=!UNIQUE_DIR!\\conda.tmp\n"
    "        TYPE NUL 1> !UNIQUE!\n"
    "        GOTO tmp_file_created\n"
    "    )\n"
    ")\n";
inline constexpr std::string_view kWineTempLoop = "@SET _QRP_TRIES=0\n"
                                                  ":qrp_tmp_try\n"
                                                  "@SET /A _QRP_TRIES+=1\n"
                                                  "@SET UNIQUE_DIR=%TMP%\\conda-!RANDOM!\n"
                                                  "@MKDIR !UNIQUE_DIR! > NUL 2>&1\n"
                                                  "@IF NOT ERRORLEVEL 1 GOTO qrp_tmp_made\n"
                                                  "@IF !_QRP_TRIES! LSS 100 GOTO qrp_tmp_try\n"
                                                  "@GOTO qrp_tmp_failed\n"
                                                  ":qrp_tmp_made\n"
                                                  "@SET UNIQUE=!UNIQUE_DIR!\\conda.tmp\n"
                                                  "@TYPE NUL 1> !UNIQUE!\n"
                                                  "@GOTO tmp_file_created\n"
                                                  ":qrp_tmp_failed\n";

// The file with the W1 line and the W6 loop replaced; the text unchanged when it holds neither.
inline std::string AdaptActivateText(const std::string& text) {
  std::string out = text;
  for (const auto& [from, to] : {std::pair{kWineBrokenActivateLine, kWineActivateLine},
                                 std::pair{kWineBrokenTempLoop, kWineTempLoop}}) {
    if (const size_t at = out.find(from); at != std::string::npos) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

// W1 and W6: watches the condabin folder of one installation and rewrites the W1 line and the W6
// loop of
// _micromamba_activate.bat (2.x) and _mamba_activate.bat (1.x) whenever micromamba has written
// the file anew (its hook command, and 2.x's env create when it compiles .pyc files). The
// rewrite goes to a temporary file renamed over the original, so a reader finds either file
// whole. It polls every 2 ms: a plugin's next cmd starts well after micromamba has ended.
class WineActivateLineAdapter {
public:
  explicit WineActivateLineAdapter(std::string condabin)
      : condabin_(std::move(condabin)), thread_([this] { loop(); }) {}
  ~WineActivateLineAdapter() {
    stop_ = true;
    thread_.join();
  }
  WineActivateLineAdapter(const WineActivateLineAdapter&) = delete;
  WineActivateLineAdapter& operator=(const WineActivateLineAdapter&) = delete;

  // How often the line was rewritten, and the last file as micromamba wrote it.
  [[nodiscard]] int Rewrites() const { return rewrites_; }
  [[nodiscard]] std::string LastOriginal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastOriginal_;
  }
  // Rewrites now whatever is there (after a command known to have written the file).
  void Sweep() { sweepOnce(); }

private:
  void loop() {
    while (!stop_) {
      sweepOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void sweepOnce() {
    std::lock_guard<std::mutex> sweep(sweepMu_);
    for (const char* name : {"_micromamba_activate.bat", "_mamba_activate.bat"}) {
      const std::filesystem::path file = std::filesystem::path(condabin_) / name;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) {
        continue;
      }
      const std::string text = ReadAll(file);
      if (text.find(kWineBrokenActivateLine) == std::string::npos ||
          text.find(kActivateLastLine) == std::string::npos) {
        continue; // adapted already, or still being written
      }
      const std::filesystem::path tmp = file.string() + ".wine-adapter";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << AdaptActivateText(text);
      }
      std::filesystem::rename(tmp, file, ec);
      if (!ec) {
        std::lock_guard<std::mutex> lock(mu_);
        lastOriginal_ = text;
        ++rewrites_;
      }
    }
  }

  std::string condabin_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rewrites_{0};
  mutable std::mutex mu_;
  std::mutex sweepMu_;
  std::string lastOriginal_;
  std::thread thread_;
};

// W4: the folder of the no-op doskey.exe, beside the stand-ins' folder; "" when not built.
inline std::string WineDoskeyShimDir(const std::string& standinDir) {
  const std::filesystem::path dir = std::filesystem::path(standinDir) / "wine-shims";
  return std::filesystem::is_regular_file(dir / "doskey.exe") ? dir.string() : std::string();
}

// Wine cmd's words for a command it cannot find (the sign of a failed step that W2 hides).
inline constexpr std::string_view kWineUnknownCommand = "Can't recognize";

} // namespace qrp::testing::wine
