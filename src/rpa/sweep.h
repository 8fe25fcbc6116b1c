// Run folders after their run: removed once the response is out, within a time bound, and
// whatever a run left behind (its plugin was killed, or the bound cut its removal short) swept
// by a later request.
//
// A live run shows that it owns its folder by holding the lock of the file RunLockName in it
// for its whole life; the system lets go of the lock when the process ends, however it ends, so
// a reused process id cannot make a dead run look alive. The lock file is made by the run's own
// privileged account in a folder only that account can write, so no user can hold it.
//
// The sweep runs as root or the system: it only looks at folders of the held work root that
// hold such a lock file (a folder without one may be a run that is only being made, or not
// the plugin's at all), opens nothing through a link and removes nothing outside the work root.
// The session user's output folder of a killed run stays in the user's profile: it belongs to
// the user and holds only what the user's own bot wrote.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/folder.h"

namespace qrp::rpa {

// Not a possible execution identifier (those hold only letters, digits, "-", "_" and "."), so
// it never names a run's own file.
inline constexpr std::string_view RunLockName = "+run.lock";

using SweepClock = std::chrono::steady_clock;

// Removes the run folder `name` of the work root, whose lock `held` is held: everything in it
// but the lock file first, so that a removal cut short by the deadline still leaves the folder
// to the sweep; then the lock is let go (on Windows an open file keeps its folder from going)
// and the lock file and the folder are removed. Nothing is left then that a run could use: runs
// never take a folder they did not make.
[[nodiscard]] ErrorPtr RemoveRunFolder(const files::Folder& workRoot, const std::string& name,
                                       files::FileLock& held, SweepClock::time_point deadline);

// Removes the run folders of the work root that no live run holds, until the deadline; each
// removal is logged (Info), each failure too (Warn). Returns how many were removed.
int SweepRunFolders(const files::Folder& workRoot, SweepClock::time_point deadline,
                    const std::string& transaction);

} // namespace qrp::rpa
