// Running one command sequence through the ProcessPreparer, and preparing direct runs.
#include "conda/command.h"

#include <thread>

#include "conda/context_cmd.h"
#include "log/log.h"
#include "process/process.h"
#include "task/execution_result.h"

namespace qrp::conda {

namespace {

ErrorPtr condaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kCondaErrorCode), std::move(message), std::move(cause));
}

} // namespace

ErrorPtr Command::execute() const {
  const std::string text = formatCommands(commands);

  Result<std::unique_ptr<process::Cmd>> prepared;
  if (executionContext == kUserContext) {
    prepared = executor->RunUserCmd(context, program, programSwitch, text);
  } else if (executionContext == kSystemContext) {
    prepared = executor->RunSystemCmd(context, program, programSwitch, text);
  } else {
    return condaError("provided execution context not found", errExecutionContextNotExist());
  }
  if (!prepared) {
    return condaError("failed to to create the command", prepared.error());
  }
  process::Cmd& cmd = **prepared;
  setShellCommandLine(cmd, program, programSwitch, text);

  log::PluginLog().Info(transaction, "executing command: %s", description);
  ErrorPtr err = processor->Run(transaction, cmd, details);
  if (details) {
    // The script's time ends with its process; the pause below is not part of it.
    details->MarkScriptEnded();
  }
  if (pauseAfterRun) {
    std::this_thread::sleep_for(pause);
  }
  return err;
}

Command newCommand(std::string description, std::vector<std::string> commands,
                   std::shared_ptr<ContextProcessor> processor, bool pauseAfterRun, Context context,
                   std::string transaction, std::shared_ptr<ProcessPreparer> executor,
                   std::string executionContext, std::string program, std::string programSwitch,
                   std::shared_ptr<task::ExecutionDetails> details,
                   std::chrono::milliseconds pause) {
  return Command{std::move(description), std::move(commands),
                 std::move(processor),   pauseAfterRun,
                 std::move(context),     std::move(transaction),
                 std::move(executor),    std::move(executionContext),
                 std::move(program),     std::move(programSwitch),
                 std::move(details),     pause};
}

Command newDefaultCommand(std::string description, std::vector<std::string> commands,
                          ShellKind shell) {
  Command command;
  command.description = std::move(description);
  command.commands = std::move(commands);
  command.processor = std::make_shared<ContextCmd>();
  command.executionContext = std::string(kSystemContext);
  command.program = ShellProgram(shell);
  command.programSwitch = ShellSwitch(shell);
  return command;
}

std::string formatCommands(std::span<const std::string> commands) {
  return JoinCommands(commands);
}

void setShellCommandLine(process::Cmd& cmd, std::string_view program,
                         std::string_view programSwitch, std::string_view text) {
  // Only cmd needs this: it takes the rest of its command line literally, while the C runtime's
  // quoting would turn the quotes around a path into \" sequences.
  if (program == ShellProgram(ShellKind::Windows) && NeedsRawCommandLine(text)) {
    cmd.SetRawCommandLine(WindowsShellCommandLine(program, programSwitch, text));
  }
}

std::unique_ptr<process::Cmd> newDirectCmd(const Command& command) {
  const std::string text = formatCommands(command.commands);
  auto cmd = std::make_unique<process::Cmd>(Context(), command.program,
                                            std::vector<std::string>{command.programSwitch, text});
  setShellCommandLine(*cmd, command.program, command.programSwitch, text);
  return cmd;
}

} // namespace qrp::conda
