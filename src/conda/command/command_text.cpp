// Command texts for cmd and sh. Pure text building; nothing here fails.
#include "conda/command/command_text.h"

#include "base/format.h"
#include "base/path.h"
#include "conda/command/command_limit.h"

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

// A quoted word must not end in a backslash: micromamba, python and every program that splits
// its command line by the C runtime's rule read \" as a quote inside the word, so
// "C:\Program Files\mm\" would swallow the rest of the line. The trailing separators of a path
// are dropped, which names the same folder. (A drive root such as D:\ needs no quotes, so it is
// never shortened to the bare drive, which would mean the drive's current folder.)
std::string quoteCmd(std::string_view word) {
  if (word.find_first_of(kCmdSpecial) == std::string_view::npos) {
    return std::string(word);
  }
  // The word holds a special character, so something other than a backslash remains.
  const std::string_view body = word.substr(0, word.find_last_not_of('\\') + 1);
  // Appended rather than "\"" + text: GCC 12 reads that inlined insert-at-front as an
  // overlapping copy (-Wrestrict).
  std::string quoted(1, '"');
  quoted.append(body).push_back('"');
  return quoted;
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

process::EnvChanges MicromambaEnv(ShellKind kind, std::string_view installationPath) {
  process::EnvChanges changes;
  changes.set.push_back("MAMBA_ROOT_PREFIX=" + std::string(installationPath));
  if (kind == ShellKind::Windows) {
    changes.unset.emplace_back("CONDA_SHLVL");
  }
  return changes;
}

process::EnvChanges EnvCreateEnv(ShellKind kind, std::string_view installationPath) {
  process::EnvChanges changes = MicromambaEnv(kind, installationPath);
  if (kind == ShellKind::Windows) {
    changes.set.push_back("CONDA_BAT=" + CmdHookShimPath(kind, installationPath));
  }
  return changes;
}

std::string HookCmd(ShellKind kind, std::string_view installationPath) {
  return Sprintf(
      "%s -r %s shell hook -s %s", QuoteArg(kind, ExecutablePath(kind, installationPath)),
      QuoteArg(kind, installationPath), kind == ShellKind::Windows ? "cmd.exe" : "posix");
}

std::string CmdHookScriptPath(ShellKind kind, std::string_view installationPath) {
  return JoinPath(kind, installationPath, "condabin/mamba_hook.bat");
}

std::string CmdHookShimPath(ShellKind kind, std::string_view installationPath) {
  return JoinPath(kind, installationPath, "condabin/micromamba.bat");
}

std::string ActivateCmd(ShellKind kind, std::string_view installationPath) {
  if (kind == ShellKind::Windows) {
    return "call " + QuoteArg(kind, CmdHookScriptPath(kind, installationPath));
  }
  return Sprintf("__qrp_hook=\"$(%s)\" && { [ -n \"$__qrp_hook\" ] || { echo 'micromamba shell "
                 "hook printed nothing' >&2; false; }; } && eval \"$__qrp_hook\"",
                 HookCmd(kind, installationPath));
}

std::string EnvActivateCmd(std::string_view envName) {
  return Sprintf("micromamba activate %s", envName);
}

std::string EnvDeactivateCmd() {
  return "micromamba deactivate";
}

std::string EnvCreateCmd(ShellKind kind, std::string_view envFile, std::string_view envName,
                         std::string_view rootPrefix, std::string_view channel) {
  return Sprintf("%s env create -f %s -n %s -y -q -r %s %s",
                 QuoteArg(kind, ExecutablePath(kind, rootPrefix)), QuoteArg(kind, envFile), envName,
                 QuoteArg(kind, rootPrefix), channel);
}

std::string EnvRemoveCmd(ShellKind kind, std::string_view envName, std::string_view rootPrefix) {
  return Sprintf("%s env remove -n %s -y -r %s", QuoteArg(kind, ExecutablePath(kind, rootPrefix)),
                 envName, QuoteArg(kind, rootPrefix));
}

std::string EnvExportCmd(ShellKind kind, std::string_view envName, std::string_view rootPrefix) {
  return Sprintf("%s env export -n %s -r %s", QuoteArg(kind, ExecutablePath(kind, rootPrefix)),
                 envName, QuoteArg(kind, rootPrefix));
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

size_t ShellTextLimit(ShellKind kind) {
  return kind == ShellKind::Windows ? kCmdLineLimit : PosixShellTextLimit();
}

size_t ShellTextLength(ShellKind kind, std::string_view text) {
  if (kind != ShellKind::Windows) {
    return text.size();
  }
  // Every UTF-8 sequence is one UTF-16 unit, except the four-byte ones, which are two.
  size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) {
      units += b >= 0xF0 ? 2 : 1;
    }
  }
  return units;
}

ErrorPtr CheckShellTextLength(ShellKind kind, std::string_view text, size_t limit) {
  const size_t length = ShellTextLength(kind, text);
  if (length <= limit) {
    return nullptr;
  }
  if (kind == ShellKind::Windows) {
    return NewError(Sprintf("the command line is %d characters long, over cmd's limit of %d "
                            "characters; the bot's inputs make up most of it",
                            length, limit));
  }
  return NewError(Sprintf("the command line is %d bytes long, over the limit of %d bytes for "
                          "the argument of sh -c; the bot's inputs make up most of it",
                          length, limit));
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
