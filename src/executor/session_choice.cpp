// The pure choice of the interactive session: Windows session lists, logind sessions, utmp.
#include "executor/session_choice.h"

#include "base/format.h"
#include "log/log.h"

namespace qrp::executor {

const ErrorPtr& ErrNoActiveSession() {
  static const ErrorPtr err = NewError("no active session");
  return err;
}

Result<uint32_t> ChooseActiveSession(const std::vector<WTS_SESSION_INFO>& sessions) {
  for (const WTS_SESSION_INFO& s : sessions) {
    // Session 0 is the services session; it never has an interactive user.
    if (s.SessionID != 0 && s.State == WTSActive) {
      return s.SessionID;
    }
  }
  return Fail(ErrNoActiveSession());
}

Result<uint32_t> ActiveSessionID(const Result<std::vector<WTS_SESSION_INFO>>& sessions) {
  if (!sessions) {
    return Fail(NewError("get current user session token: " + sessions.error()->Text()));
  }
  auto id = ChooseActiveSession(*sessions);
  if (id) {
    log::PluginLog().Info("", "active session id: %v", *id);
  }
  return id;
}

LogindSession ParseLogindSession(std::string_view id, std::string_view text) {
  LogindSession s;
  s.id = std::string(id);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with('#')) {
      continue;
    }
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "USER") {
      s.user = value;
    } else if (key == "SEAT") {
      s.seat = value;
    } else if (key == "STATE") {
      s.state = value;
    } else if (key == "CLASS") {
      s.klass = value;
    } else if (key == "ACTIVE") {
      s.active = value == "1";
    } else if (key == "REMOTE") {
      s.remote = value == "1";
    }
  }
  return s;
}

namespace {

bool isActiveLocalUserSession(const LogindSession& s) {
  return s.seat == "seat0" && s.active && s.state == "active" && s.klass == "user" && !s.remote &&
         !s.user.empty();
}

bool isLocalLogin(const UtmpLogin& l) {
  return l.alive && !l.user.empty() && (l.host.empty() || l.host.starts_with(':'));
}

} // namespace

Result<std::string> ChooseSessionUser(const std::vector<LogindSession>& sessions,
                                      std::string_view activeOnSeat0,
                                      const std::vector<UtmpLogin>& logins) {
  if (!activeOnSeat0.empty()) {
    for (const LogindSession& s : sessions) {
      if (s.id == activeOnSeat0 && isActiveLocalUserSession(s)) {
        return s.user;
      }
    }
  }
  for (const LogindSession& s : sessions) {
    if (isActiveLocalUserSession(s)) {
      return s.user;
    }
  }
  for (const UtmpLogin& l : logins) {
    if (isLocalLogin(l)) {
      return l.user;
    }
  }
  return Fail(ErrNoActiveSession());
}

} // namespace qrp::executor
