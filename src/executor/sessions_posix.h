// The session user on POSIX systems (defined there only): systemd-logind's records under
// /run/systemd, the utmp login records, and the account data of the user database.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "executor/session_choice.h"
#include "process/process.h"

namespace qrp::executor {

// Every session record in `dir` ("/run/systemd/sessions"), by name; none when the folder is
// missing (no logind).
[[nodiscard]] std::vector<LogindSession> ReadLogindSessions(const std::string& dir);
// The ACTIVE= session of a seat file ("/run/systemd/seats/seat0"), empty when unknown.
[[nodiscard]] std::string ReadActiveSession(const std::string& seatFile);
// The user-process records of utmp, with whether each login's process still runs.
[[nodiscard]] std::vector<UtmpLogin> ReadUtmpLogins();
// The account of `name` from the user database; "user: unknown user NAME" when there is none.
[[nodiscard]] Result<process::UserIdentity> LookupUser(const std::string& name);

} // namespace qrp::executor
