// The real file and process steps of the installation: extraction from tar.bz2 archives,
// the version query, the removal of the installation folder, the Miniconda uninstaller, and the
// base deps file (the POSIX-only cases: install_cmd_posix_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/base64.h"
#include "conda/conda_fakes.h"
#include "conda/install/install_cmd.h"
#include "files/held_file.h"
#include "fixtures/archive/archive_builder.h"
#include "support/error_matchers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qrp::conda {
namespace {

using ::qrp::testing::IsOk;
using ::qrp::testing::ServiceMessages;

namespace fs = std::filesystem;
using qrp::testing::ArchiveEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class InstallCmdTest : public ::testing::Test {
protected:
  qrp::testing::TempDir dir_;
  // The extraction is the same code for both flavours; the runs and removals are the host's.
  InstallCmd cmd_{ShellKind::Posix};
  InstallCmd host_{HostShellKind()};
  qrp::testing::LogCapture cap_{log::LevelDebug};
};

struct ExtractCase {
  const char* name;
  std::vector<ArchiveEntry> entries;
  std::optional<std::string> installed; // the executable's content afterwards, if any
};

TEST(InstallPathsTest, FilesOfTheInstallationForBothFlavours) {
  struct Case {
    ShellKind kind;
    std::string installationPath, miniconda, baseEnv;
  };
  const std::vector<Case> cases = {
      {ShellKind::Windows, R"(C:\Tools\mm)", R"(C:\Tools\miniconda3)",
       R"(C:\Tools\mm\envs\base-rpa-env)"},
      // A trailing separator leaves the installation folder itself as the parent.
      {ShellKind::Windows, R"(C:\Tools\mm\)", R"(C:\Tools\mm\miniconda3)",
       R"(C:\Tools\mm\envs\base-rpa-env)"},
      {ShellKind::Windows, "C:/Program Files/rpa/./mm", R"(C:\Program Files\rpa\miniconda3)",
       R"(C:\Program Files\rpa\mm\envs\base-rpa-env)"},
      {ShellKind::Posix, "/opt/rpa/mm", "/opt/rpa/miniconda3", "/opt/rpa/mm/envs/base-rpa-env"},
      {ShellKind::Posix, "/opt/rpa/mm/", "/opt/rpa/mm/miniconda3", "/opt/rpa/mm/envs/base-rpa-env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installationPath);
    EXPECT_EQ(MinicondaFolder(c.kind, c.installationPath), c.miniconda);
    EXPECT_EQ(BaseEnvFolder(c.kind, c.installationPath), c.baseEnv);
  }
  config::Conda cfg;
  cfg.DownloadPath = R"(C:\ProgramData\rpa\)";
  cfg.Executor.CondaFileName = "conda.yaml";
  EXPECT_EQ(ArchivePath(ShellKind::Windows, cfg.DownloadPath),
            R"(C:\ProgramData\rpa\micromamba.tar.bz2)");
  EXPECT_EQ(BaseDepsFilePath(ShellKind::Windows, cfg), R"(C:\ProgramData\rpa\conda.yaml)");
}

TEST_F(InstallCmdTest, ExtractsTheFirstEntryNamedLikeTheExecutable) {
  // Larger than one read block, so the copy loop goes round.
  std::string big(std::size_t{300} * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 + i / 251);
  }
  const std::vector<ExtractCase> cases = {
      {"below nested folders",
       {{"info/", "", ArchiveEntry::Kind::Folder},
        {"info/about.json", "{}"},
        {"Library/bin/micromamba", big}},
       big},
      {"the first of two", {{"a/micromamba", "first"}, {"b/micromamba", "second"}}, "first"},
      {"backslash separators", {{R"(Library\bin\micromamba)", "win"}}, "win"},
      {"at the top", {{"micromamba", "top"}}, "top"},
      {"names are case-sensitive",
       {{"bin/Micromamba", "x"}, {"bin/micromamba.exe", "y"}},
       std::nullopt},
      {"a folder of that name is no match",
       {{"micromamba/", "", ArchiveEntry::Kind::Folder}},
       std::nullopt},
      {"no executable", {{"README", "nothing here"}}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = dir_.Path("a" + std::to_string(n) + ".tar.bz2");
    const std::string root = dir_.Path("r" + std::to_string(n++) + "/tools/mm");
    ASSERT_EQ(qrp::testing::WriteTarBz2(archive, c.entries), "");

    ErrorPtr err = cmd_.InstallMicromamba("txn", archive, root);

    const std::string exe = root + "/micromamba";
    EXPECT_FALSE(fs::exists(exe + ".partial"));
    if (!c.installed) {
      // Nothing to install is a failure, never a success that leaves no executable.
      EXPECT_THAT(ServiceMessages(err),
                  ElementsAre("MicromambaError: failed to install micromamba"));
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Cause()->Text(), "the archive " + archive + " holds no micromamba");
    } else {
      EXPECT_THAT(err, IsOk());
    }
    if (c.installed) {
      std::ifstream in(exe, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.installed);
    } else {
      EXPECT_FALSE(fs::exists(exe));
    }
  }
}

// The extraction reads the archive through the handle it is given, from where that handle
// stands: an archive put at the name after the handle was opened (and its digest read) is
// never what is installed.
TEST_F(InstallCmdTest, ExtractsFromTheHeldArchiveNotFromWhatItsNameNowNames) {
  const std::string archive = dir_.Path("a.tar.bz2");
  const std::string planted = dir_.Path("planted.tar.bz2");
  ASSERT_EQ(qrp::testing::WriteTarBz2(archive, {{"bin/micromamba", "checked"}}), "");
  ASSERT_EQ(qrp::testing::WriteTarBz2(planted, {{"bin/micromamba", "planted"}}), "");
  Result<files::HeldFile> held = files::HeldFile::Open(archive);
  ASSERT_THAT(held, IsOk());
  // As the digest check does: the whole archive is read once.
  std::array<char, 4096> buf{};
  while (true) {
    Result<std::size_t> n = held->Read(buf);
    ASSERT_THAT(n, IsOk());
    if (*n == 0) {
      break;
    }
  }
  std::error_code ec;
  fs::rename(planted, archive, ec); // refused on Windows while the archive is held
  ASSERT_EQ(held->Rewind(), nullptr);

  EXPECT_THAT(cmd_.InstallMicromamba("txn", *held, dir_.Path("mm")), IsOk());
  EXPECT_EQ(dir_.Read("mm/micromamba"), "checked");
}

TEST_F(InstallCmdTest, ExtractionReplacesAnOldExecutable) {
  const std::string root = dir_.Path("mm");
  dir_.Write("mm/micromamba", std::string(10000, 'o'));
  const std::string archive = dir_.Path("a.tar.bz2");
  ASSERT_EQ(qrp::testing::WriteTarBz2(archive, {{"Library/bin/micromamba", "new"}}), "");

  EXPECT_THAT(cmd_.InstallMicromamba("txn", archive, root), IsOk());
  EXPECT_EQ(dir_.Read("mm/micromamba"), "new");

  // An extraction cut short (here by a damaged stream; a kill or a full disk alike) never
  // leaves a truncated executable: the one in place stays whole, the partial copy goes.
  const std::string big = dir_.Path("big.tar.bz2");
  std::string content(std::size_t{400} * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 13 + i / 97);
  }
  ASSERT_EQ(qrp::testing::WriteTarBz2(big, {{"micromamba", content}}), "");
  const std::string bytes = dir_.Read("big.tar.bz2");
  dir_.Write("cut.tar.bz2", bytes.substr(0, bytes.size() * 3 / 4));
  EXPECT_NE(cmd_.InstallMicromamba("txn", dir_.Path("cut.tar.bz2"), root), nullptr);
  EXPECT_EQ(dir_.Read("mm/micromamba"), "new");
  EXPECT_FALSE(fs::exists(root + "/micromamba.partial"));

  // What an interrupted removal left beside the installation goes before the extraction.
  dir_.Write("mm.removing/envs/x/leftover", "old");
  EXPECT_THAT(cmd_.InstallMicromamba("txn", big, root), IsOk());
  EXPECT_EQ(dir_.Read("mm/micromamba"), content);
  EXPECT_FALSE(fs::exists(dir_.Path("mm.removing")));
}

TEST_F(InstallCmdTest, ExtractionFailuresAreLoggedAndWrapped) {
  const std::string good = dir_.Path("good.tar.bz2");
  ASSERT_EQ(qrp::testing::WriteTarBz2(good, {{"Library/bin/micromamba", std::string(200000, 'x')}}),
            "");
  std::ifstream in(good, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  dir_.Write("truncated.tar.bz2", bytes.substr(0, bytes.size() / 2));
  dir_.Write("plain.tar.bz2", "this is not an archive");
  dir_.Write("file", "a file where a folder should be");

  struct Case {
    const char* name;
    std::string archive;
    std::string root;
  };
  const std::vector<Case> cases = {
      {"missing archive", dir_.Path("missing.tar.bz2"), dir_.Path("mm")},
      {"not bzip2", dir_.Path("plain.tar.bz2"), dir_.Path("mm")},
      {"truncated", dir_.Path("truncated.tar.bz2"), dir_.Path("mm")},
      {"folder cannot be made", good, dir_.Path("file/mm")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.Clear();
    ErrorPtr err = cmd_.InstallMicromamba("txn-x", c.archive, c.root);
    EXPECT_THAT(ServiceMessages(err), ElementsAre("MicromambaError: failed to install micromamba"));
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(cap_.HasLine({"txn-x", "MicromambaInstall", err->Cause()->Text()})) << cap_.Text();
  }
}

// Only standard output counts: a warning micromamba prints on standard error must not turn
// into a version that never matches the configured one. The query is told the executable's
// folder as its root, and a failed query leaves the end of its error output in the log.
TEST_F(InstallCmdTest, VersionIsTheTrimmedStandardOutput) {
  struct Case {
    const char* name;
    std::string sh, cmd;                 // the stand-in's body for each shell
    std::optional<std::string> version;  // nullopt: the query fails; "<root>": its folder
    std::string logged;                  // in the log when it fails
    std::string error = "exit status 3"; // in the error when it fails
  };
  const std::vector<Case> cases = {
      {"standard output", R"(printf '  1.5.8\r\n\n')", "echo   1.5.8\necho.", "1.5.8", ""},
      {"a warning on standard error is not part of it",
       R"(echo 'warning  libmamba old config' >&2; echo 2.0.5)",
       ">&2 echo warning  libmamba old config\necho 2.0.5", "2.0.5", ""},
      {"sees its argument", R"([ "$1" = --version ] && echo ok)",
       R"(if "%~1"=="--version" echo ok)", "ok", ""},
      {"told the root", R"(echo "$MAMBA_ROOT_PREFIX")", "echo %MAMBA_ROOT_PREFIX%", "<root>", ""},
      {"non-zero status", "echo 1.5.8; echo 'critical libmamba cannot start' >&2; exit 3",
       "echo 1.5.8\n>&2 echo critical libmamba cannot start\nexit /b 3", std::nullopt,
       "critical libmamba cannot start"},
      // A damaged executable can end well without a word.
      {"no version", "exit 0", "rem", std::nullopt, "", "--version printed no version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.Clear();
    // A blank in the folder name must not split the command text.
    const std::string folder =
        fs::path(dir_.Path("mm " + std::to_string(n++))).make_preferred().string();
    const std::string exe = testing::WriteHostScript(folder + "/micromamba", c.sh, c.cmd);

    Result<std::string> version = host_.GetMicromambaVersion("txn-v", exe);

    if (c.version) {
      ASSERT_THAT(version, IsOk());
      EXPECT_EQ(*version, *c.version == "<root>" ? folder : *c.version);
      EXPECT_FALSE(cap_.Contains("MicromambaOutput")) << cap_.Text();
    } else {
      ASSERT_FALSE(version.has_value());
      EXPECT_THAT(ServiceMessages(version.error()),
                  ElementsAre("MicromambaError: failed to get micromamba version"));
      EXPECT_THAT(version.error()->Text(), HasSubstr(c.error));
      if (c.error == "exit status 3") {
        EXPECT_THAT(version.error()->Text(),
                    HasSubstr("exit status 3; micromamba's error output ends with: " + c.logged));
        EXPECT_TRUE(cap_.HasLine({"txn-v", "MicromambaOutput", c.logged})) << cap_.Text();
      }
    }
  }
}

TEST_F(InstallCmdTest, MissingExecutableIsTheNotInstalledValueItself) {
  Result<std::string> version = cmd_.GetMicromambaVersion("txn", dir_.Path("mm/micromamba"));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error(), errMicromambaNotInstalled());
}

// (Links inside the tree: install_cmd_posix_test.cpp.)
TEST_F(InstallCmdTest, RemovalTakesTheWholeTreeAndWhatAnInterruptedRemovalLeft) {
  dir_.Write("mm/micromamba", "exe");
  dir_.Write("mm/envs/base-rpa-env/bin/python", "py");
  dir_.Write("mm/envs/base-rpa-env/qrp-base-env.complete", "");
  dir_.Write("mm.removing/from/an/interrupted/removal", "old");
  fs::permissions(dir_.Path("mm/micromamba"), fs::perms::owner_write, fs::perm_options::remove);
  config::Conda cfg;
  cfg.InstallationPath = dir_.Path("mm");

  EXPECT_THAT(host_.UninstallMicromamba(cfg), IsOk());

  EXPECT_FALSE(fs::exists(dir_.Path("mm")));
  EXPECT_FALSE(fs::exists(dir_.Path("mm.removing")));
  // Nothing left to remove is no error.
  EXPECT_THAT(host_.UninstallMicromamba(cfg), IsOk());
}

TEST_F(InstallCmdTest, MinicondaBesideTheInstallationIsUninstalledSilently) {
  const std::string uninstaller = QRP_HOST_MINICONDA_UNINSTALLER;
  auto placeMiniconda = [&](const std::string& rel) {
    dir_.Write(rel + "/Scripts/activate.bat", "@echo off");
    fs::copy_file(uninstaller, dir_.Path(rel + "/Uninstall-Miniconda3.exe"));
  };
  config::Conda cfg;

  // None there: nothing to do.
  cfg.InstallationPath = dir_.Path("a/mm");
  EXPECT_THAT(host_.UninstallMiniConda(cfg), IsOk());

  // Beside the installation folder: its uninstaller runs with "/S" (it refuses anything else).
  placeMiniconda("b/miniconda3");
  cfg.InstallationPath = dir_.Path("b/mm");
  EXPECT_THAT(host_.UninstallMiniConda(cfg), IsOk());
  EXPECT_FALSE(fs::exists(dir_.Path("b/miniconda3")));

  // A trailing separator makes the installation folder itself the parent.
  placeMiniconda("c/mm/miniconda3");
  placeMiniconda("c/miniconda3");
  cfg.InstallationPath = dir_.Path("c/mm") + "/";
  EXPECT_THAT(host_.UninstallMiniConda(cfg), IsOk());
  EXPECT_FALSE(fs::exists(dir_.Path("c/mm/miniconda3")));
  EXPECT_TRUE(fs::exists(dir_.Path("c/miniconda3/Scripts/activate.bat")));

  // A failing uninstaller, and a missing one, are reported.
  placeMiniconda("d/miniconda3");
  dir_.Write("d/miniconda3/fail-uninstall", "");
  dir_.Write("e/miniconda3/Scripts/activate.bat", "@echo off");
  for (const char* root : {"d/mm", "e/mm"}) {
    SCOPED_TRACE(root);
    cfg.InstallationPath = dir_.Path(root);
    EXPECT_THAT(ServiceMessages(host_.UninstallMiniConda(cfg)),
                ElementsAre("CondaError: failed to uninstall conda"));
  }
  EXPECT_TRUE(fs::exists(dir_.Path("d/miniconda3/Scripts/activate.bat")));
}

TEST_F(InstallCmdTest, BaseDepsFileRoundTripsAnyBytes) {
  const std::string path = dir_.Path("conda.yaml");
  const std::string bytes = std::string("name: base\n\0\xff\xfe end", 17);
  dir_.Write("conda.yaml", std::string(5000, 'o')); // truncated, not overwritten in place

  EXPECT_THAT(cmd_.WriteBaseEnvDependencies("txn", path, bytes), IsOk());

  EXPECT_EQ(dir_.Read("conda.yaml"), bytes);
  Result<std::string> encoded = cmd_.GetCurrentBaseDepsEncoded(path);
  ASSERT_THAT(encoded, IsOk());
  EXPECT_EQ(*encoded, Base64Encode(bytes));
}

TEST_F(InstallCmdTest, BaseDepsFileFailures) {
  // Missing: the cause still says so.
  Result<std::string> missing = cmd_.GetCurrentBaseDepsEncoded(dir_.Path("none.yaml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(ServiceMessages(missing.error()),
              ElementsAre("MicromambaError: failed to get current base dependencies"));
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Cannot be created.
  ErrorPtr err = cmd_.WriteBaseEnvDependencies("txn-c", dir_.Path("no/such/conda.yaml"), "x");
  EXPECT_THAT(ServiceMessages(err), ElementsAre("MicromambaError: failed to create base env file"));
  EXPECT_TRUE(
      cap_.HasLine({"txn-c", "CreateBaseEnvDeps", "Error during creating base env deps: "}));

  // Cannot be written: /dev/full opens but refuses every byte.
  err = cmd_.WriteBaseEnvDependencies("txn-w", "/dev/full", "x");
  EXPECT_THAT(ServiceMessages(err),
              ElementsAre("MicromambaError: failed to write base dependencies into file"));
  EXPECT_TRUE(cap_.HasLine({"txn-w", "WriteBaseEnvDeps", "Error during writing base env deps: "}));
}

} // namespace
} // namespace qrp::conda
