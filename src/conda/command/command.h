// One shell command sequence, run as the system or as the logged-on user through the
// ProcessPreparer, with its output captured by a ContextProcessor; and the direct runs that the
// manager starts itself in its own account.
//
// execute fails with ("CondaError", "provided execution context not found") for a context other
// than "user" and "system" (nothing starts), with ("CondaError", "failed to to create the
// command") when the executor cannot prepare the process, and otherwise returns the processor's
// result unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// The time a run's preparation (its micromamba steps before the script) may take in all. The
// steps spend it one after the other; what lies between them (the waits for the environment
// lock, which have a bound of their own) is not counted. A step still running when the budget is
// spent is ended, with its whole process tree.
class PrepareBudget {
public:
  explicit PrepareBudget(std::chrono::seconds bound) : bound_(bound), left_(bound) {}

  // A context for the next step: it ends when what is left of the budget has passed.
  [[nodiscard]] std::pair<Context, std::function<void()>> Begin();
  // The step has ended after `took`.
  void End(std::chrono::steady_clock::duration took);
  // True once nothing is left.
  [[nodiscard]] bool Spent() const;
  [[nodiscard]] std::chrono::seconds Bound() const { return bound_; }

private:
  const std::chrono::seconds bound_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::duration left_;
};

// The error of a step that the budget ended: names the step and the bound, wraps `cause`.
[[nodiscard]] ErrorPtr PrepareTimedOut(std::string_view description, const PrepareBudget& budget,
                                       const ErrorPtr& cause);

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
  // Called with the prepared process before it starts (it knows the account the process will
  // run as); a failure ends the command with ("CondaError", "failed to to create the command").
  std::function<ErrorPtr(process::Cmd&)> beforeStart;
  // A direct run with a budget is bounded by it (runDirect); without, by `context` alone.
  std::shared_ptr<PrepareBudget> budget;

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

// Adds the run's step environment to the command: its variables after the command's own, and
// its budget.
void WithStepEnv(Command& command, const StepEnv& step);

// The commands joined with " && " (one command unchanged, none gives "").
[[nodiscard]] std::string formatCommands(std::span<const std::string> commands);

// Hands the joined text to the prepared shell process so that cmd receives it exactly as
// written (a raw command line when the text holds quotes of its own; see command_text.h).
void setShellCommandLine(process::Cmd& cmd, std::string_view program,
                         std::string_view programSwitch, std::string_view text);

// Prepares a direct run of the command: its shell with its switch and the joined text, in the
// plugin's own account, bounded by the command's context only (a default-made one never ends).
// The caller starts it and reads what it needs.
[[nodiscard]] std::unique_ptr<process::Cmd> newDirectCmd(const Command& command);

// Runs the command directly and returns its standard output. Standard error is read beside it,
// its end kept; when the run fails, that end is logged at Error under the command's description
// and the run's error is returned with it in its text (WithErrorTail, error_tail.h), except when
// the command's budget ended it: then PrepareTimedOut's error.
[[nodiscard]] Result<std::string> runDirect(std::string_view transaction, const Command& command);

} // namespace qrp::conda
