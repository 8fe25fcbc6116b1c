// Folders the plugin works in while somebody else may change them: a user-context run's output
// folder lies in the session user's profile, and the user (or the bot) can rename entries,
// plant links, FIFOs, device links and hard links there at any moment.
//
// A Folder is opened once and held; everything below it is reached relative to it and never
// through a link (on Windows: never through a reparse point, junctions included). A result file
// is opened once and read through that one handle, so what was checked is what is returned.
// On Windows a held folder also cannot be renamed or removed while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/held_file.h"

namespace qrp::files {

// A file larger than the reader's limit.
[[nodiscard]] const ErrorPtr& ErrFileTooLarge();
// A file that is not a regular file, or that has more than one hard link.
[[nodiscard]] const ErrorPtr& ErrNotPlainFile();
// Reading went past its deadline.
[[nodiscard]] const ErrorPtr& ErrReadDeadline();
// A removal went past its deadline; what is left stays.
[[nodiscard]] const ErrorPtr& ErrRemoveDeadline();
// Somebody else holds the lock.
[[nodiscard]] const ErrorPtr& ErrLockHeld();
// A folder that only the administrators were to change can be changed by somebody else
// (Folder::OpenAdminOnly); the error's text names the level and who.
[[nodiscard]] const ErrorPtr& ErrOthersCanWrite();

// An exclusive lock on a file, held while the object lives (and released by the system when the
// process ends, however it ends): a run shows with it that its folder is in use.
class FileLock {
public:
  FileLock();
  ~FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  [[nodiscard]] bool Held() const;

  struct Impl;

private:
  friend class Folder;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Folder {
public:
  using Clock = std::chrono::steady_clock;

  Folder();
  ~Folder();
  Folder(Folder&&) noexcept;
  Folder& operator=(Folder&&) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens an existing folder by path. Links on the way are followed and nothing on the way is
  // judged: use it for a folder that is somebody's own (a profile folder); a folder the plugin
  // works in as root or the system is opened with OpenAdminOnly. A missing folder fails with
  // ENOENT / ERROR_FILE_NOT_FOUND as cause; nothing is created.
  [[nodiscard]] static Result<Folder> Open(const std::string& path);

  // Opens a folder that only the administrators may change (a configured work root, download
  // folder or installation path, the folder of the lock file), judging what is opened rather
  // than its path, and with `makeMissing` makes the missing levels first.
  //
  // POSIX: the path is walked from "/" as the system resolves it (links followed, a ".." after
  // a link leading to the parent of the link's target), one held descriptor per level, and each
  // level is judged by that descriptor (fstat, access list): see OthersWhoCanWrite. A missing
  // level is made with mkdirat in the held level above, mode 0755 whatever the umask and
  // without access lists, and must then be the plugin account's own. Windows: the levels are
  // judged by their owner and access list, the drive's root included, and a missing level is
  // made with the plugin's protected folder descriptor (admin_folder_win.h).
  //
  // Fails with ErrOthersCanWrite (its text naming the level and who) when anybody else could
  // change a level or make a missing one first; a missing folder without makeMissing fails
  // with ENOENT / ERROR_FILE_NOT_FOUND as cause.
  [[nodiscard]] static Result<Folder> OpenAdminOnly(const std::string& path, bool makeMissing);

  // The sub-folder `name` (one path element), opened without following a link. When
  // `created` is given and nothing has that name, the folder is made first, readable by the
  // plugin's account only (Windows: the system and the administrators, by the folder's own
  // protected access list), and *created says so. A link, a reparse point or anything else
  // than a folder under that name is refused.
  [[nodiscard]] Result<Folder> Child(std::string_view name, bool* created = nullptr) const;

  // The whole content of the file `name`: opened once without following a link and without
  // blocking on a FIFO, refused unless it is a regular file with exactly one hard link
  // (ErrNotPlainFile), at most maxBytes long (ErrFileTooLarge), read by `deadline`
  // (ErrReadDeadline).
  [[nodiscard]] Result<std::string> ReadFile(std::string_view name, std::uint64_t maxBytes,
                                             Clock::time_point deadline) const;

  // The file `name`, opened and checked as ReadFile does (at most maxBytes long when opened),
  // held open for reading: what is read through it later is that file, whatever happens to the
  // name (Windows: nobody can write to it while it is held; it can still be renamed or removed).
  // *size receives its size when opened.
  [[nodiscard]] Result<HeldFile> OpenFile(std::string_view name, std::uint64_t maxBytes,
                                          std::uint64_t* size) const;

  // Writes `bytes` into a new file `name`, readable and writable by the plugin's account only.
  // A stale entry of that name is removed first without being followed, and the file is created
  // exclusively without following a link: an entry planted meanwhile makes it fail.
  [[nodiscard]] ErrorPtr WriteNewFile(std::string_view name, std::string_view bytes) const;

  // Lets the owner of `owner` (and nobody else of the ordinary users) reach this folder and
  // read the given files in it, while the plugin's account keeps owning them (POSIX, when the
  // plugin runs as root and does not own `owner`: an ACL naming that user, read and search;
  // where the file system keeps no ACLs, the group of that user's primary group). Does nothing
  // otherwise. On Windows the folder takes the access rules of the folder above it instead of
  // its own (those of a work root below Program Files let every user read).
  [[nodiscard]] ErrorPtr ShareWithOwnerOf(const Folder& owner,
                                          std::initializer_list<std::string_view> files) const;

  // Removes `name` with everything below it; links are removed, never followed. A missing
  // name is no failure. On Windows a Folder held for `name` itself must be closed first. Past
  // `deadline` it stops with ErrRemoveDeadline and leaves the rest.
  [[nodiscard]] ErrorPtr RemoveTree(std::string_view name,
                                    Clock::time_point deadline = Clock::time_point::max()) const;

  // The names in this folder ("." and ".." left out), in the order the system lists them.
  [[nodiscard]] Result<std::vector<std::string>> Names() const;

  // Takes the lock of the file `name`, opened without following a link (made first, readable
  // by the plugin's account only, when `create` and nothing has that name), without waiting:
  // ErrLockHeld while another holder has it, ErrNotPlainFile for anything but a regular file.
  // POSIX: a lock taken on a file that was removed meanwhile is given up again (ErrLockHeld),
  // so that a holder always holds the file under that name.
  [[nodiscard]] Result<FileLock> LockFile(std::string_view name, bool create) const;

  // Gives this folder to the owner of `other` (POSIX: its user and group) when the plugin runs
  // as root and does not own `other` itself; otherwise does nothing. On Windows the folder takes
  // the access rules of the folder above it (in a profile: its user's full control) instead of
  // its own.
  [[nodiscard]] ErrorPtr GiveToOwnerOf(const Folder& other) const;

  // A second handle of the same folder, for a holder that may outlive this one.
  [[nodiscard]] Result<Folder> Duplicate() const;
  // Gives up the open folder as the system knows it (POSIX: its descriptor; Windows: its
  // HANDLE) to a holder that closes it itself, such as a child process that is to start in it
  // without its path being looked up again (process::Cmd::SetDirHandle). The Folder is closed
  // afterwards.
  [[nodiscard]] std::intptr_t ReleaseHandle() &&;

  [[nodiscard]] bool IsOpen() const;
  [[nodiscard]] const std::string& Path() const;

  struct Impl;

private:
  explicit Folder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Gives an existing folder that only the administrators may change (OpenAdminOnly, which it
// fails with otherwise) search permission for everybody when the plugin's account owns it and
// it lacks it (POSIX), so that bots running as another user can pass through it. Nothing else
// changes; a folder of another owner is left alone. Does nothing else on Windows.
[[nodiscard]] ErrorPtr MakeTraversable(const std::string& path);

// Who, besides the administrators, can create, rename or replace entries in the folder or in
// one of its existing parents, or make a missing level before the plugin does: empty when
// nobody, else a text naming the first such level and who ("/srv/rpa: owned by user alice (uid
// 1000)", "/srv: writable by group staff (gid 50)", "/srv: writable by others", "/srv: writable
// by user alice (uid 1000) through its access list"; Windows: "D:\\rpa: writable by
// BUILTIN\\Users").
//
// POSIX, judged level by level as the system resolves the path (see OpenAdminOnly), the real
// folders being judged, not the text of the path:
// - every level (and every link on the way) must be owned by root or by the plugin's own
//   account;
// - no level may be writable by anybody else than root, root's group and the plugin's account,
//   by its mode or by a named entry of its access list (the mask applied);
// - a level above the folder that is sticky (as /tmp: there only an entry's owner may rename or
//   remove it) may be writable by others, since the root-owned level below it stays root's;
//   the folder itself may not, nor may a level in which a missing level is still to be made
//   (anybody could make it first);
// - the folder's default access list may give nobody else write access to what is made in it.
// Windows: no level may be owned by, or grant write access to, anybody else than the system,
// the administrators, the installer service, the creator-owner placeholder and the plugin's own
// account; the drive's root is judged too. An account that may only make new entries in a level
// (as Authenticated Users in C:\) counts like a sticky folder: allowed above the folder, not for
// the folder itself nor where a missing level is to be made. A junction or link on the way is
// judged by its own rules, and the real path it leads to as well. A missing folder is judged by
// its existing parents.
[[nodiscard]] Result<std::string> OthersWhoCanWrite(const std::string& path);

} // namespace qrp::files
