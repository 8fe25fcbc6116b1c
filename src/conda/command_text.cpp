// Command texts for cmd and sh. Pure text building; nothing here fails.
#include "conda/command_text.h"

#include "base/format.h"
#include "base/path.h"

namespace qrp::conda {

namespace {

// Characters that make cmd split a word or read it as an operator.
constexpr std::string_view kCmdSpecial = " \t&|<>^()";

bool isPlainShWord(std::string_view word) {
  if (word.empty()) {
    return false;
  }
  for (char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    if (!plain) {
      return false;
    }
  }
  return true;
}

std::string quoteSh(std::string_view word) {
  if (isPlainShWord(word)) {
    return std::string(word);
  }
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string quoteCmd(std::string_view word) {
  if (word.find_first_of(kCmdSpecial) == std::string_view::npos) {
    return std::string(word);
  }
  return "\"" + std::string(word) + "\"";
}

} // namespace

std::string ShellProgram(ShellKind kind) {
  return std::string(process::ShellFor(kind).program);
}

std::string ShellSwitch(ShellKind kind) {
  return std::string(process::ShellFor(kind).programSwitch);
}

std::string ExecutableName(ShellKind kind) {
  return kind == ShellKind::Windows ? "micromamba.exe" : "micromamba";
}

std::string JoinPath(ShellKind kind, std::string_view dir, std::string_view name) {
  return kind == ShellKind::Windows ? path::WinJoin({dir, name}) : path::PosixJoin({dir, name});
}

std::string ExecutablePath(ShellKind kind, std::string_view installationPath) {
  return JoinPath(kind, installationPath, ExecutableName(kind));
}

std::string QuoteArg(ShellKind kind, std::string_view word) {
  return kind == ShellKind::Windows ? quoteCmd(word) : quoteSh(word);
}

std::string ActivateCmd(ShellKind kind, std::string_view installationPath) {
  const std::string exe = QuoteArg(kind, ExecutablePath(kind, installationPath));
  const std::string root = QuoteArg(kind, installationPath);
  if (kind == ShellKind::Windows) {
    const std::string hook = Sprintf("shell hook -s cmd.exe -p %s", root);
    const std::string hookScript =
        QuoteArg(kind, JoinPath(kind, installationPath, "condabin/mamba_hook.bat"));
    return Sprintf("%s %s && %s", exe, hook, hookScript);
  }
  return Sprintf("eval \"$(%s shell hook -s posix -p %s)\"", exe, root);
}

std::string ChangeDirCmd(ShellKind kind, std::string_view dir) {
  return Sprintf("cd %s", QuoteArg(kind, dir));
}

std::string EnvActivateCmd(std::string_view envName) {
  return Sprintf("micromamba activate %s", envName);
}

std::string EnvDeactivateCmd() {
  return "micromamba deactivate";
}

std::string EnvCreateCmd(ShellKind kind, std::string_view envFile, std::string_view envName,
                         std::string_view rootPrefix, std::string_view channel) {
  return Sprintf("micromamba env create -f %s -n %s -y -q -r %s %s", QuoteArg(kind, envFile),
                 envName, QuoteArg(kind, rootPrefix), channel);
}

std::string EnvRemoveCmd(std::string_view envName) {
  return Sprintf("micromamba env remove -n %s -y", envName);
}

std::string EnvExportCmd(std::string_view activateCmd, std::string_view envName) {
  return Sprintf("%s && micromamba env --name %s export", activateCmd, envName);
}

std::string VersionCmd(ShellKind kind, std::string_view executablePath) {
  return Sprintf("%s --version", QuoteArg(kind, executablePath));
}

std::string ScriptRunCmd(ShellKind kind, std::string_view scriptFileName,
                         std::span<const std::string> args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      joined += ' ';
    }
    joined += kind == ShellKind::Windows ? args[i] : quoteSh(args[i]);
  }
  return Sprintf("%s %s %s", kPythonProgram, QuoteArg(kind, scriptFileName), joined);
}

std::string JoinCommands(std::span<const std::string> commands) {
  std::string out;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) {
      out += " && ";
    }
    out += commands[i];
  }
  return out;
}

bool NeedsRawCommandLine(std::string_view text) {
  return text.find('"') != std::string_view::npos;
}

std::string WindowsShellCommandLine(std::string_view program, std::string_view programSwitch,
                                    std::string_view text) {
  std::string line;
  line.reserve(program.size() + programSwitch.size() + text.size() + 4);
  line.append(program).append(" ").append(programSwitch).append(" \"").append(text).append("\"");
  return line;
}

} // namespace qrp::conda
