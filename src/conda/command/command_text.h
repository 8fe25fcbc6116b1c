// The command texts that drive micromamba and the bot, for both shell flavours: "cmd /c" on
// Windows and "sh -c" on Linux. All functions are pure, so the Windows texts are checked on any
// host. They never fail, except the length check, which says so.
//
// Windows: paths go into the texts as they are; a path that holds a blank or a character that
// cmd treats specially (& | < > ^ ( )) is enclosed in double quotes, because cmd would otherwise
// split it; a quoted path never ends in a backslash (see QuoteArg). Such a text must reach cmd as a
// raw command line (WindowsShellCommandLine), not through the C runtime's argument quoting, which
// would escape the quotes. Linux: every path is quoted for sh whenever it holds anything beyond a
// plain word.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "process/process.h"
#include "process/shell_flavor.h"

namespace qrp::conda {

using process::ShellKind;
// The flavour of the host this program runs on.
[[nodiscard]] inline ShellKind HostShellKind() {
  return process::HostShell().kind;
}

// Environment names of the shared base environment and of one bot run.
inline constexpr std::string_view kBaseEnvName = "base-rpa-env";
inline constexpr std::string_view kBotEnvName = "bot-rpa-env";
// The channel argument of a bot env creation (the base env names none).
inline constexpr std::string_view kCondaForgeChannel = "-c conda-forge";
// The interpreter that runs the bot script inside the activated environment.
inline constexpr std::string_view kPythonProgram = "python";

// The shell program and its "run this text" switch: "cmd" "/c" or "sh" "-c".
[[nodiscard]] std::string ShellProgram(ShellKind kind);
[[nodiscard]] std::string ShellSwitch(ShellKind kind);

// The file name of the micromamba executable: "micromamba.exe" or "micromamba".
[[nodiscard]] std::string ExecutableName(ShellKind kind);
// Joins and cleans path elements by the flavour's path rules.
[[nodiscard]] std::string JoinPath(ShellKind kind, std::string_view dir, std::string_view name);
// The micromamba executable inside the installation path (normalised).
[[nodiscard]] std::string ExecutablePath(ShellKind kind, std::string_view installationPath);

// A path (or other single word) as it must stand inside a command text of the flavour. On
// Windows a quoted path loses its trailing backslashes, so that the closing quote is never read
// as an escaped one.
[[nodiscard]] std::string QuoteArg(ShellKind kind, std::string_view word);

// Every micromamba command is told the root prefix R twice, because no form alone is taken by
// every supported version (1.4.0 to 1.5.x, 2.0.3 and later): MAMBA_ROOT_PREFIX=R in its
// environment (MicromambaEnv), and "-r R" on its command line where the version takes it. The
// hook's own code never sets MAMBA_ROOT_PREFIX, so the shell function it defines finds R only
// in the environment.

// The environment changes of every process that runs micromamba or its hook: MAMBA_ROOT_PREFIX
// set to R as configured; on Windows also CONDA_SHLVL removed, without which mamba_hook.bat
// does nothing (it takes a set CONDA_SHLVL for a shell that is already hooked).
[[nodiscard]] process::EnvChanges MicromambaEnv(ShellKind kind, std::string_view installationPath);
// MicromambaEnv for "env create"; on Windows also CONDA_BAT set to R\condabin\micromamba.bat.
// 2.x looks for its cmd shim under a name it never writes when it compiles the .pyc files of
// noarch packages, and (re)writes the hook's scripts in place each time, under the requests that
// are calling them; told where the shim is, it leaves them alone.
[[nodiscard]] process::EnvChanges EnvCreateEnv(ShellKind kind, std::string_view installationPath);

// The hook command: "M -r R shell hook -s posix" prints the shell code that defines the
// function "micromamba"; "M -r R shell hook -s cmd.exe" (re)writes R\condabin\mamba_hook.bat,
// micromamba.bat and their helpers. "-r" stands before "shell": 2.x refuses "-p" after "hook"
// and 1.4.0 to 1.4.4 refuse "-r" there.
[[nodiscard]] std::string HookCmd(ShellKind kind, std::string_view installationPath);
// The files the cmd.exe hook writes that every activation calls: R\condabin\mamba_hook.bat and
// R\condabin\micromamba.bat (normalised).
[[nodiscard]] std::string CmdHookScriptPath(ShellKind kind, std::string_view installationPath);
[[nodiscard]] std::string CmdHookShimPath(ShellKind kind, std::string_view installationPath);

// The activation command that makes "micromamba activate/deactivate" usable in the rest of the
// same shell line:
//   Windows: call R\condabin\mamba_hook.bat
//     The hook script must already exist: the cmd.exe hook rewrites its files on every call,
//     so it runs only under the exclusive environment lock (Conda::writeCmdHook), never in
//     every request. "call" makes cmd come back to the rest of the line after the script.
//   Linux:   __qrp_hook="$(HOOK)" && { [ -n "$__qrp_hook" ] || { echo ... >&2; false; }; }
//            && eval "$__qrp_hook"
//     A failing hook fails the assignment with its status, and an empty hook is refused, so the
//     line stops there instead of at a later "micromamba: not found".
// Paths are quoted where needed.
[[nodiscard]] std::string ActivateCmd(ShellKind kind, std::string_view installationPath);

// "micromamba activate N" / "micromamba deactivate".
[[nodiscard]] std::string EnvActivateCmd(std::string_view envName);
[[nodiscard]] std::string EnvDeactivateCmd();
// "M env create -f F -n N -y -q -r R CHANNEL"; with an empty channel the text ends in a blank.
// The env commands start M by its own (quoted) path, not through the hook's micromamba.bat,
// which 1.x makes call M unquoted and so breaks under a root that holds a blank.
[[nodiscard]] std::string EnvCreateCmd(ShellKind kind, std::string_view envFile,
                                       std::string_view envName, std::string_view rootPrefix,
                                       std::string_view channel);
// "M env remove -n N -y -r R".
[[nodiscard]] std::string EnvRemoveCmd(ShellKind kind, std::string_view envName,
                                       std::string_view rootPrefix);
// "M env export -n N -r R".
[[nodiscard]] std::string EnvExportCmd(ShellKind kind, std::string_view envName,
                                       std::string_view rootPrefix);
// "M --version".
[[nodiscard]] std::string VersionCmd(ShellKind kind, std::string_view executablePath);
// "python SCRIPT ARG1 ARG2 ..."; without arguments the text ends in a blank. On Windows the
// arguments go in unchanged (the pipeline passes Base64 text); on Linux they are quoted for sh
// where needed.
[[nodiscard]] std::string ScriptRunCmd(ShellKind kind, std::string_view scriptFileName,
                                       std::span<const std::string> args);

// The longest shell text (the one argument after the switch) that the flavour's shell takes:
// cmd's command-line limit of 8191 characters (UTF-16 code units); for sh the kernel's limit on
// one argument string, further bounded by the room the argument and environment size limit
// leaves beside this process's environment (command_limit_posix.cpp).
inline constexpr size_t kCmdLineLimit = 8191;
[[nodiscard]] size_t ShellTextLimit(ShellKind kind);
// The length of a shell text in the unit its limit counts: bytes for sh, UTF-16 code units
// for cmd.
[[nodiscard]] size_t ShellTextLength(ShellKind kind, std::string_view text);
// Fails, naming the length and the limit, when the text is longer than `limit`.
[[nodiscard]] ErrorPtr CheckShellTextLength(ShellKind kind, std::string_view text, size_t limit);

// The commands joined with " && ": one command stays as it is, none gives "".
[[nodiscard]] std::string JoinCommands(std::span<const std::string> commands);

// True when a Windows command text holds quotes of its own and so must travel as a raw command
// line: the C runtime's quoting would escape them as \" which cmd does not understand.
[[nodiscard]] bool NeedsRawCommandLine(std::string_view text);
// The raw Windows command line that hands `text` to "cmd /c" unchanged: the program, the
// switch, and the text inside one extra pair of double quotes, which cmd strips (its rule for a
// line whose first character after the switch is a quote and that holds more than two quotes
// or a special character).
[[nodiscard]] std::string WindowsShellCommandLine(std::string_view program,
                                                  std::string_view programSwitch,
                                                  std::string_view text);

} // namespace qrp::conda
