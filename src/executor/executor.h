// Prepares child processes as the plugin itself (RunSystemCmd) or as the user of the active
// interactive session (RunUserCmd), and finds that user's home directory (GetHomeDir).
//
// The prepared command runs `program arg1 arg2` bound to the context and flagged
// kCreateNewProcessGroup; its streams, directory and environment are left to the caller (a user
// command gets the user's default environment when started). Failures are service errors with
// code "ExecutorError" wrapping the cause: "failed to get the token for active user" (no user
// could be found: "no active session", or an OS failure), "failed to get user context command"
// and "failed to run user context command" (GetHomeDir).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "process/process.h"

namespace qrp::executor {

// Finds the account of the active interactive session.
using UserLookup = std::function<Result<process::UserIdentity>()>;

// The platform's lookup: Windows GetTokenForActiveUser (the session's primary token); POSIX the
// user of the active local login session (logind's active session on seat0, else the first live
// local login in utmp), with the account data from the user database.
[[nodiscard]] Result<process::UserIdentity> ActiveUserIdentity();

class SessionRunner {
public:
  // Looks the user up afresh with ActiveUserIdentity for every RunUserCmd.
  SessionRunner();
  // Looks the user up with `lookup` instead (tests, or a fixed account).
  explicit SessionRunner(UserLookup lookup);

  // Never fails.
  [[nodiscard]] Result<std::unique_ptr<process::Cmd>> RunSystemCmd(const Context& ctx,
                                                                   std::string_view program,
                                                                   std::string_view arg1,
                                                                   std::string_view arg2) const;
  [[nodiscard]] Result<std::unique_ptr<process::Cmd>> RunUserCmd(const Context& ctx,
                                                                 std::string_view program,
                                                                 std::string_view arg1,
                                                                 std::string_view arg2) const;
  // Runs the host shell's home directory command as the session user and returns what it
  // printed (both streams), trimmed of white space at both ends.
  [[nodiscard]] Result<std::string> GetHomeDir(const Context& ctx) const;

private:
  UserLookup lookup_;
};

} // namespace qrp::executor
