// RunSystemCmd, RunUserCmd and GetHomeDir on top of the process layer and the platform's
// session-user lookup and account records.
#include "executor/executor.h"

namespace qrp::executor {

SessionRunner::SessionRunner() : lookup_(ActiveUserIdentity) {}

SessionRunner::SessionRunner(UserLookup lookup) : lookup_(std::move(lookup)) {}

Result<std::unique_ptr<process::Cmd>> SessionRunner::RunSystemCmd(const Context& ctx,
                                                                  std::string_view program,
                                                                  std::string_view arg1,
                                                                  std::string_view arg2) const {
  auto cmd = std::make_unique<process::Cmd>(
      ctx, std::string(program), std::vector<std::string>{std::string(arg1), std::string(arg2)});
  cmd->SetCreationFlags(process::kCreateNewProcessGroup);
  return cmd;
}

Result<std::unique_ptr<process::Cmd>> SessionRunner::RunUserCmd(const Context& ctx,
                                                                std::string_view program,
                                                                std::string_view arg1,
                                                                std::string_view arg2) const {
  // The user is looked up before the command is built, afresh for every call.
  auto user = lookup_();
  if (!user) {
    return Fail(
        NewServiceError("ExecutorError", "failed to get the token for active user", user.error()));
  }
  auto cmd = RunSystemCmd(ctx, program, arg1, arg2);
  if (!cmd) {
    return cmd;
  }
  (*cmd)->SetUser(std::move(*user));
  return cmd;
}

Result<std::string> SessionRunner::GetHomeDir(const Context& ctx) const {
  auto user = lookup_();
  if (!user) {
    return Fail(NewServiceError(
        "ExecutorError", "failed to get user context command",
        NewServiceError("ExecutorError", "failed to get the token for active user", user.error())));
  }
  if (ErrorPtr err = ctx.Err()) {
    return Fail(NewServiceError("ExecutorError", "failed to run user context command", err));
  }
  auto home = UserProfileDirectory(*user);
  if (!home) {
    return Fail(
        NewServiceError("ExecutorError", "failed to run user context command", home.error()));
  }
  return home;
}

} // namespace qrp::executor
