// Running one command sequence through the ProcessPreparer, and preparing direct runs.
#include "conda/command/command.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "conda/command/context_cmd.h"
#include "conda/command/error_tail.h"
#include "log/log.h"
#include "process/process.h"
#include "task/execution_result.h"

namespace qrp::conda {

namespace {

ErrorPtr condaError(std::string message, ErrorPtr cause) {
  return NewServiceError(std::string(kCondaErrorCode), std::move(message), std::move(cause));
}

} // namespace

std::pair<Context, std::function<void()>> PrepareBudget::Begin() {
  const std::lock_guard lock(mu_);
  return Context::WithTimeout(Context(), std::max(left_, std::chrono::steady_clock::duration(0)));
}

void PrepareBudget::End(std::chrono::steady_clock::duration took) {
  const std::lock_guard lock(mu_);
  left_ -= took;
}

bool PrepareBudget::Spent() const {
  const std::lock_guard lock(mu_);
  return left_ <= std::chrono::steady_clock::duration(0);
}

ErrorPtr PrepareTimedOut(std::string_view description, const PrepareBudget& budget,
                         const ErrorPtr& cause) {
  return Errorf("%s was ended: the run's preparation took longer than its bound of %d seconds "
                "(conda.executor.prepareTimeoutInSeconds): %w",
                description, budget.Bound().count(), cause);
}

ErrorPtr Command::execute() {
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
  cmd.SetEnvChanges(env);
  if (beforeStart) {
    if (ErrorPtr err = beforeStart(cmd)) {
      return condaError("failed to to create the command", err);
    }
  }
  if (startIn) {
    std::string shown = startIn->Path();
    cmd.SetDirHandle(process::FolderHandle(std::move(*startIn).ReleaseHandle()), std::move(shown));
    startIn.reset();
  }

  log::PluginLog().Info(transaction, "executing command: %s", description);
  using Point = task::ExecutionDetails::ScriptPoint;
  if (details) {
    // The script's time runs from here to its process's end; the pause is not part of it.
    details->MarkScript(Point::Started);
  }
  ErrorPtr err = processor->Run(transaction, cmd, details);
  if (details) {
    details->MarkScript(Point::Ended);
  }
  return err;
}

Command newCommand(std::string description, std::vector<std::string> commands,
                   std::shared_ptr<ContextProcessor> processor, Context context,
                   std::string transaction, std::shared_ptr<ProcessPreparer> executor,
                   std::string executionContext, std::string program, std::string programSwitch,
                   std::shared_ptr<task::ExecutionDetails> details) {
  Command command;
  command.description = std::move(description);
  command.commands = std::move(commands);
  command.processor = std::move(processor);
  command.context = std::move(context);
  command.transaction = std::move(transaction);
  command.executor = std::move(executor);
  command.executionContext = std::move(executionContext);
  command.program = std::move(program);
  command.programSwitch = std::move(programSwitch);
  command.details = std::move(details);
  return command;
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

Command newMicromambaCommand(std::string description, std::vector<std::string> commands,
                             ShellKind shell, std::string_view installationPath) {
  Command command = newDefaultCommand(std::move(description), std::move(commands), shell);
  command.env = MicromambaEnv(shell, installationPath);
  return command;
}

void WithStepEnv(Command& command, const StepEnv& step) {
  process::EnvChanges& env = command.env;
  env.unset.insert(env.unset.end(), step.env.unset.begin(), step.env.unset.end());
  env.set.insert(env.set.end(), step.env.set.begin(), step.env.set.end());
  command.budget = step.budget;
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

namespace {

std::unique_ptr<process::Cmd> newDirectCmdIn(const Command& command, const Context& ctx) {
  const std::string text = formatCommands(command.commands);
  auto cmd = std::make_unique<process::Cmd>(ctx, command.program,
                                            std::vector<std::string>{command.programSwitch, text});
  setShellCommandLine(*cmd, command.program, command.programSwitch, text);
  cmd->SetEnvChanges(command.env);
  return cmd;
}

} // namespace

std::unique_ptr<process::Cmd> newDirectCmd(const Command& command) {
  return newDirectCmdIn(command, command.context);
}

namespace {

Result<std::string> runDirectOnce(std::string_view transaction, const Command& command,
                                  const Context& ctx) {
  const std::unique_ptr<process::Cmd> cmd = newDirectCmdIn(command, ctx);
  auto out = cmd->StdoutPipe();
  if (!out) {
    return Fail(out.error());
  }
  auto err = cmd->StderrPipe();
  if (!err) {
    return Fail(err.error());
  }
  if (ErrorPtr startErr = cmd->Start()) {
    LogMicromambaFailure(transaction, command.description, startErr, "");
    return Fail(startErr);
  }
  ErrorTail tail;
  std::thread errReader;
  try {
    errReader = std::thread([&] {
      std::array<char, 4096> buffer{};
      for (;;) {
        auto n = (*err)->Read(buffer.data(), buffer.size());
        if (!n || *n == 0) {
          return;
        }
        tail.Append(std::string_view(buffer.data(), *n));
      }
    });
  } catch (const std::system_error& e) {
    // The Cmd ends the child when it goes; nothing was read.
    return Fail(NewError(e.what()));
  }
  Result<std::string> text = process::ReadAll(**out);
  out->reset();
  errReader.join();
  if (ErrorPtr waitErr = cmd->Wait()) {
    const std::string said = tail.Text();
    LogMicromambaFailure(transaction, command.description, waitErr, said);
    return Fail(WithErrorTail(waitErr, said));
  }
  return text;
}

} // namespace

Result<std::string> runDirect(std::string_view transaction, const Command& command) {
  if (!command.budget) {
    return runDirectOnce(transaction, command, command.context);
  }
  PrepareBudget& budget = *command.budget;
  auto [stepCtx, cancel] = budget.Begin();
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> out = runDirectOnce(transaction, command, stepCtx);
  budget.End(std::chrono::steady_clock::now() - started);
  const bool endedByBudget = stepCtx.Done() && IsError(stepCtx.Err(), ErrDeadlineExceeded());
  cancel();
  if (!out && endedByBudget) {
    ErrorPtr err = PrepareTimedOut(command.description, budget, out.error());
    log::PluginLog().Error(transaction, "BotEnv", "%v", err);
    return Fail(err);
  }
  return out;
}

} // namespace qrp::conda
