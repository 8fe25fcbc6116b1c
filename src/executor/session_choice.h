// Choosing the interactive session whose user runs user commands. Pure functions over session
// lists, so that the choice is the same and testable on every platform; reading the lists from
// the OS lives in sessions_win.cpp / sessions_posix.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qrp::executor {

// One entry of the Windows session list (WTS_SESSION_INFOW).
struct WTS_SESSION_INFO {
  uint32_t SessionID = 0;
  const wchar_t* WinStationName = nullptr; // not used
  uint32_t State = 0;                      // WTS_CONNECTSTATE_CLASS
};
inline constexpr uint32_t WTSActive = 0;

// The fixed "no active session" error.
[[nodiscard]] const ErrorPtr& ErrNoActiveSession();

// The first session, in list order, that is active and is not session 0; else
// ErrNoActiveSession().
[[nodiscard]] Result<uint32_t> ChooseActiveSession(const std::vector<WTS_SESSION_INFO>& sessions);

// The session-choosing steps of GetTokenForActiveUser over an enumeration result: an enumeration
// failure becomes "get current user session token: <cause text>"; the chosen session is logged at
// Info ("active session id: %v", empty transaction).
[[nodiscard]] Result<uint32_t>
ActiveSessionID(const Result<std::vector<WTS_SESSION_INFO>>& sessions);

// A systemd-logind session record (/run/systemd/sessions/<id>).
struct LogindSession {
  std::string id;
  std::string user;
  std::string seat;
  std::string state;   // "active", "online", "closing"
  std::string klass;   // CLASS: "user", "greeter", ...
  bool active = false; // ACTIVE=1
  bool remote = false; // REMOTE=1
};

// A user-process record of the login accounting file (utmp).
struct UtmpLogin {
  std::string user;
  std::string line; // terminal, e.g. "tty1", "pts/0", ":0"
  std::string host; // remote host, empty for a local login (or an X display such as ":0")
  bool alive = false;
};

// Reads a logind session file (KEY=value lines); unknown keys are ignored.
[[nodiscard]] LogindSession ParseLogindSession(std::string_view id, std::string_view text);

// The user of the active local session: the logind session on seat0 that is active, of class
// "user" and not remote (`activeOnSeat0` names it when the seat file tells); failing that, the
// first live utmp login that is local (no host, or an X display host ":N"). Else
// ErrNoActiveSession().
[[nodiscard]] Result<std::string> ChooseSessionUser(const std::vector<LogindSession>& sessions,
                                                    std::string_view activeOnSeat0,
                                                    const std::vector<UtmpLogin>& logins);

} // namespace qrp::executor
