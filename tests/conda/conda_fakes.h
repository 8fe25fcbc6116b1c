// Test doubles for the environment manager's collaborators, the adapter to the real executor,
// and a stand-in micromamba installation in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conda/command/command.h"
#include "conda/conda.h"
#include "conda/install/install_cmd.h"
#include "executor/executor.h"
#include "files/folder.h"
#include "process/process.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"
#include "task/execution_result.h"

namespace qrp::conda::testing {

// The work folder at path, open as a run holds it.
inline files::Folder OpenWork(const std::string& path) {
  Result<files::Folder> folder = files::Folder::Open(path);
  EXPECT_TRUE(folder.has_value()) << path;
  return folder ? std::move(*folder) : files::Folder();
}

// The text of whichever flavour the host's shell is: fixtures that start a child through the
// shell give both, so that each case runs on both systems.
inline std::string HostText(std::string_view sh, std::string_view cmd) {
  return std::string(HostShellKind() == ShellKind::Windows ? cmd : sh);
}

// The host's shell prepared to run the text, the way the manager starts its direct runs.
inline std::unique_ptr<process::Cmd> HostShell(const std::string& text) {
  return newDirectCmd(newDefaultCommand("test", {text}));
}

// Writes a program for the host's shell at `path` and returns its path: an executable sh
// script, or on Windows a batch file (".bat" appended, backslashes, echo off).
inline std::string WriteHostScript(const std::string& path, std::string_view sh,
                                   std::string_view cmd) {
  namespace fs = std::filesystem;
  const bool windows = HostShellKind() == ShellKind::Windows;
  const fs::path file = fs::path(windows ? path + ".bat" : path).make_preferred();
  fs::create_directories(file.parent_path());
  std::string text;
  if (windows) {
    text = "@echo off\r\n";
    for (const char c : std::string(cmd) + "\n") {
      text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
  } else {
    text = "#!/bin/sh\n" + std::string(sh) + "\n";
  }
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  return file.string();
}

// A bot script for the host's python (on Windows the test python.exe, which carries out a few
// instructions of its own): prints the environment it runs in (sys.prefix) and its arguments
// joined with "|", then "to-stderr" on standard error, and exits with `status`.
inline std::string BotScript(int status = 0) {
  const std::string code = std::to_string(status);
  return HostText("import sys\nprint(sys.prefix)\nprint(\"|\".join(sys.argv[1:]))\n"
                  "print(\"to-stderr\", file=sys.stderr)\nsys.exit(" +
                      code + ")\n",
                  "prefix\nargs\nerr to-stderr\nexit " + code + "\n");
}

// Records each request and hands out a prepared (never started) process, or a fixed error.
class FakeExecutor final : public ProcessPreparer {
public:
  struct Call {
    std::string kind; // "user" or "system"
    std::string program, arg1, arg2;
  };

  Result<std::unique_ptr<process::Cmd>> RunSystemCmd(const Context& ctx, const std::string& program,
                                                     const std::string& arg1,
                                                     const std::string& arg2) override {
    return record("system", ctx, program, arg1, arg2);
  }
  Result<std::unique_ptr<process::Cmd>> RunUserCmd(const Context& ctx, const std::string& program,
                                                   const std::string& arg1,
                                                   const std::string& arg2) override {
    return record("user", ctx, program, arg1, arg2);
  }

  ErrorPtr failWith;
  std::vector<Call> calls;

private:
  Result<std::unique_ptr<process::Cmd>> record(std::string kind, const Context& ctx,
                                               const std::string& program, const std::string& arg1,
                                               const std::string& arg2) {
    calls.push_back({std::move(kind), program, arg1, arg2});
    if (failWith) {
      return Fail(failWith);
    }
    return std::make_unique<process::Cmd>(ctx, program, std::vector<std::string>{arg1, arg2});
  }
};

// Records the runs it is given and returns a fixed result.
class FakeContextProcessor final : public ContextProcessor {
public:
  ErrorPtr Run(std::string_view transaction, process::Cmd& cmd,
               const std::shared_ptr<task::ExecutionDetails>& details) override {
    runs.push_back(
        {std::string(transaction), cmd.Args(), cmd.RawCommandLine(), details, cmd.GetEnvChanges()});
    return result;
  }

  struct RunCall {
    std::string transaction;
    std::vector<std::string> args;
    std::optional<std::string> rawCommandLine;
    std::shared_ptr<task::ExecutionDetails> details;
    process::EnvChanges env;
  };
  ErrorPtr result;
  std::vector<RunCall> runs;
};

// The real executor behind the manager's interface (the wiring in the program does the same).
class RealExecutor final : public ProcessPreparer {
public:
  Result<std::unique_ptr<process::Cmd>> RunSystemCmd(const Context& ctx, const std::string& program,
                                                     const std::string& arg1,
                                                     const std::string& arg2) override {
    return executor_.RunSystemCmd(ctx, program, arg1, arg2);
  }
  Result<std::unique_ptr<process::Cmd>> RunUserCmd(const Context& ctx, const std::string& program,
                                                   const std::string& arg1,
                                                   const std::string& arg2) override {
    return executor_.RunUserCmd(ctx, program, arg1, arg2);
  }

private:
  executor::SessionRunner executor_;
};

// A micromamba installation folder R holding the host's stand-in as its executable (R/micromamba,
// or R\micromamba.exe on Windows). `name` may hold a blank to exercise quoting; a `version`
// makes the stand-in answer as that version does (from "2." on: as 2.x does).
class StandinInstall {
public:
  explicit StandinInstall(const std::string& name = "mm", const std::string& version = "")
      : root_(std::filesystem::path(dir_.Path(name)).make_preferred().string()) {
    std::filesystem::create_directories(root_);
    if (!version.empty()) {
      std::ofstream(std::filesystem::path(root_) / "micromamba.version") << version << "\n";
    }
    std::filesystem::copy_file(QRP_HOST_STANDIN_MICROMAMBA, Executable());
    std::filesystem::permissions(Executable(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    if (HostShellKind() == ShellKind::Windows) {
      // As an install leaves it: requests only call the cmd.exe hook's scripts.
      process::Cmd hook(Context(), Executable(), {"-r", root_, "shell", "hook", "-s", "cmd.exe"});
      EXPECT_THAT(hook.CombinedOutput(), ::qrp::testing::IsOk());
    }
  }

  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] std::string Executable() const { return ExecutablePath(HostShellKind(), root_); }
  [[nodiscard]] std::string EnvDir(const std::string& name) const {
    return root_ + EnvPathEnd(name);
  }
  // How the folder of environment `name` ends in a path the host's programs print.
  [[nodiscard]] static std::string EnvPathEnd(const std::string& name) {
    const std::string sep = HostShellKind() == ShellKind::Windows ? "\\" : "/";
    return sep + "envs" + sep + name;
  }
  // Another folder of the same temporary tree.
  [[nodiscard]] std::string Scratch(const std::string& rel) const {
    return std::filesystem::path(dir_.Path(rel)).make_preferred().string();
  }
  std::string Write(const std::string& rel, const std::string& content) const {
    return dir_.Write(rel, content);
  }

  // Creates an environment named `name` from the YAML text by running the stand-in directly.
  void CreateEnv(const std::string& name, const std::string& yaml) const {
    const std::string file = dir_.Write("env-" + name + ".yaml", yaml);
    process::Cmd cmd(Context(), Executable(),
                     {"env", "create", "-f", file, "-n", name, "-y", "-q", "-r", root_});
    auto out = cmd.CombinedOutput();
    ASSERT_THAT(out, ::qrp::testing::IsOk());
    if (name == kBaseEnvName) {
      // As an install leaves it: marked complete.
      std::ofstream(EnvDir(name) + "/" + std::string(kBaseEnvMarkerName)).flush();
    }
  }

private:
  qrp::testing::TempDir dir_;
  std::string root_;
};

} // namespace qrp::conda::testing
