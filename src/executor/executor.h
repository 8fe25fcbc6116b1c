// Prepares child processes as the plugin itself (RunSystemCmd) or as the user of the active
// interactive session (RunUserCmd), and finds that user's home directory (GetHomeDir).
//
// The prepared command runs `program arg1 arg2` bound to the context and flagged
// kCreateNewProcessGroup; its streams, directory and environment are left to the caller (a user
// command gets the user's default environment when started). Failures are service errors with
// code "ExecutorError" wrapping the cause: "failed to get the token for active user" (no user
// could be found: "no active session", or an OS failure), "failed to get user context command"
// (GetHomeDir could not find the user) and "failed to run user context command" (GetHomeDir
// could not read the user's profile folder).
//
// The home directory is read from the system's own record of the account, not from a program
// run as the user: a shell started as the user (cmd /c "echo %USERPROFILE%", sh -c 'echo
// "$HOME"') runs the user's AutoRun first and can be stopped or slowed by the user, so it may
// print another folder or never answer, and the plugin makes and removes folders below what it
// answers.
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

// The profile folder of `user` from the system's account records (defined per platform).
// Windows: GetUserProfileDirectoryW with the user's token (userenv.dll from the system
// directory), the folder that the token's default environment names as USERPROFILE. POSIX: the
// home directory of the user database's entry for `user.uid` (getpwuid_r). Errors: the
// system's, "user: unknown userid N", "user N has no home directory", and a folder that is not
// an absolute path ("home directory of user N is not an absolute path: \"x\"").
[[nodiscard]] Result<std::string> UserProfileDirectory(const process::UserIdentity& user);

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
  // The session user's profile folder, by UserProfileDirectory: no program runs, so the
  // answer comes at once and is the account's, whatever the user's shell or AutoRun would
  // print. An ended context fails with "failed to run user context command" wrapping its error.
  [[nodiscard]] Result<std::string> GetHomeDir(const Context& ctx) const;

private:
  UserLookup lookup_;
};

} // namespace qrp::executor
