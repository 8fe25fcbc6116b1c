// The Windows session and token functions behind GetTokenForActiveUser (defined on Windows
// only). The Win32 entry points are resolved on first use from DLLs loaded from the system
// directory only. Errors are plain errors with the Win32 error text of the failing call.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "executor/session_choice.h"
#include "process/process.h"

namespace qrp::executor {

// WTSEnumerateSessionsW on the current server; "call native WTSEnumerateSessionsW: %s".
[[nodiscard]] Result<std::vector<WTS_SESSION_INFO>> WTSEnumerateSessions();
// WTSQueryUserToken, then DuplicateTokenEx to a primary token; "call native WTSQueryUserToken:
// %s", "call native DuplicateTokenEx: %s", "close windows handle used for token duplication: %s".
[[nodiscard]] Result<process::OwnedHandle> DuplicateUserTokenFromSessionID(uint32_t sessionID);
// The primary token of the first active session other than 0.
[[nodiscard]] Result<process::OwnedHandle> GetTokenForActiveUser();

} // namespace qrp::executor
