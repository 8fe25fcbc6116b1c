// One shell command sequence, run as the system or as the logged-on user through the
// ProcessPreparer, with its output captured by a ContextProcessor; and the direct runs that the
// manager starts itself in its own account.
//
// execute fails with ("CondaError", "provided execution context not found") for a context other
// than "user" and "system" (nothing starts), with ("CondaError", "failed to to create the
// command") when the executor cannot prepare the process, and otherwise returns the processor's
// result unchanged.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conda/command/command_text.h"
#include "conda/services.h"
#include "files/folder.h"

namespace qrp::conda {

inline constexpr std::string_view kUserContext = "user";
inline constexpr std::string_view kSystemContext = "system";

struct Command {
  std::string description;           // logged when the sequence starts
  std::vector<std::string> commands; // run one after the other, each only after success
  std::shared_ptr<ContextProcessor> processor;
  Context context;         // bounds the life of the process
  std::string transaction; // source tag of every log line of the run
  std::shared_ptr<ProcessPreparer> executor;
  std::string executionContext;                    // "user" or "system"
  std::string program;                             // the shell: "cmd" / "sh"
  std::string programSwitch;                       // "/c" / "-c"
  std::shared_ptr<task::ExecutionDetails> details; // receives the captured output, if given
  process::EnvChanges env; // applied to the environment the process gets (MicromambaEnv)
  // The folder the shell starts in, by its open handle; execute hands it to the process, which
  // lets go of it once started.
  std::optional<files::Folder> startIn;

  [[nodiscard]] ErrorPtr execute();
};

[[nodiscard]] Command newCommand(std::string description, std::vector<std::string> commands,
                                 std::shared_ptr<ContextProcessor> processor, Context context,
                                 std::string transaction, std::shared_ptr<ProcessPreparer> executor,
                                 std::string executionContext, std::string program,
                                 std::string programSwitch,
                                 std::shared_ptr<task::ExecutionDetails> details);

// A command for a direct run: a fresh ContextCmd as processor, the flavour's shell.
[[nodiscard]] Command newDefaultCommand(std::string description, std::vector<std::string> commands,
                                        ShellKind shell = HostShellKind());
// The same for commands that run micromamba of the installation at installationPath: with
// MicromambaEnv's changes.
[[nodiscard]] Command newMicromambaCommand(std::string description,
                                           std::vector<std::string> commands, ShellKind shell,
                                           std::string_view installationPath);

// The commands joined with " && " (one command unchanged, none gives "").
[[nodiscard]] std::string formatCommands(std::span<const std::string> commands);

// Hands the joined text to the prepared shell process so that cmd receives it exactly as
// written (a raw command line when the text holds quotes of its own; see command_text.h).
void setShellCommandLine(process::Cmd& cmd, std::string_view program,
                         std::string_view programSwitch, std::string_view text);

// Prepares a direct run of the command: its shell with its switch and the joined text, in the
// plugin's own account, without a time limit. The caller starts it and reads what it needs.
[[nodiscard]] std::unique_ptr<process::Cmd> newDirectCmd(const Command& command);

// Runs the command directly and returns its standard output. Standard error is read beside it,
// its end kept; when the run fails, that end is logged at Error under the command's description
// and the run's error is returned with it in its text (WithErrorTail, error_tail.h).
[[nodiscard]] Result<std::string> runDirect(std::string_view transaction, const Command& command);

} // namespace qrp::conda
