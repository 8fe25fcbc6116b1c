// The platform half of the environment lock: one open handle of the lock file and a
// non-blocking lock attempt on it. env_lock_posix.cpp uses flock on a close-on-exec descriptor,
// env_lock_win.cpp LockFileEx on a non-inheritable handle; neither lock is kept by a child
// process. Closing the handle (FileCloser) releases the lock.
//
// Failures are operating-system errors naming the step and the lock file's path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::conda {

// How the environment lock is held (env_lock.h says who holds it how).
enum class LockMode { Shared, Exclusive };

namespace envlock {

// One open handle of the lock file, defined by the platform file.
class File;
struct FileCloser {
  void operator()(File* file) const;
};
using FilePtr = std::unique_ptr<File, FileCloser>;

// Opens the lock file, creating it when missing (its folder must exist). Whoever can open the
// file can hold its lock and stall every request, so it is the plugin account's alone: POSIX
// mode 0600 owned by the plugin's user, without an access list; on Windows the access list
// kLockFileSddl. The folder must be one that only the administrators can write
// (files::Folder::OpenAdminOnly; POSIX: judged by the descriptor the file is then opened in),
// since anybody else could make the file first; a missing file is made exclusively there. An
// existing file that is not as said is not changed in place (a descriptor somebody opened while
// it was open to them would keep its power over the lock) but replaced by a new one renamed into
// its place. The file is opened without following a link (a reparse point on Windows), and
// anything but a regular file with one name is refused.
[[nodiscard]] Result<FilePtr> OpenLockFile(const std::string& path);

// Whether the file open through the handle is still the one at its path. A holder checks it
// after taking the lock: a file replaced meanwhile (by OpenLockFile of another process, or an
// administrator) is no longer the lock, and the path is opened again.
[[nodiscard]] Result<bool> StillAtPath(const File& file);

// Windows: the access list of the lock file, protected from what its folder passes on: full
// access for the system and the administrators, nobody else.
inline constexpr std::wstring_view kLockFileSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The two locks of the file: the environment lock itself, and the intent lock that a request
// for the exclusive lock holds while it waits, and that a request for the shared lock must get
// (shared, for a moment) before it may take the lock: new shared holders thus queue behind a
// waiting exclusive request instead of starving it. Both are released by the system when the
// handle closes, a dying process included.
enum class Range { Main, Intent };

// One attempt without waiting: true when the lock is now held through this handle, false when
// it is held elsewhere in a conflicting mode.
[[nodiscard]] Result<bool> TryLockFile(File& file, LockMode mode, Range range = Range::Main);
// Releases the intent lock held through the handle, if any.
void UnlockIntent(File& file);
[[nodiscard]] bool HoldsIntent(const File& file);

} // namespace envlock
} // namespace qrp::conda
