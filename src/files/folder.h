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

  // Opens an existing folder by path. Links on the way are followed: use it for folders whose
  // path only administrators control (a profile folder, the work root). A missing folder fails
  // with ENOENT / ERROR_FILE_NOT_FOUND as cause; nothing is created.
  [[nodiscard]] static Result<Folder> Open(const std::string& path);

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

// Gives an existing folder that the plugin's account owns search permission for everybody when
// it lacks it (POSIX), so that bots running as another user can pass through it. Nothing else
// changes; a folder of another owner is left alone. Does nothing on Windows.
[[nodiscard]] ErrorPtr MakeTraversable(const std::string& path);

// Who, besides the administrators, can create, rename or replace entries in the folder or in
// one of its existing parents: empty when nobody, else a text naming the first such level and
// who ("/srv/rpa: owned by user alice (uid 1000)", "/srv: writable by group staff (gid 50)",
// "/srv: writable by others"; Windows: "D:\\rpa: writable by BUILTIN\\Users").
//
// POSIX: every existing level must be owned by root or by the plugin's own account, and a
// folder must not be writable by a group other than root's or by others, unless it is sticky
// (as /tmp: there only an entry's owner may rename or remove it). A link on the way is judged by
// its owner and followed, and the folders it leads to are judged as well. Windows: no level may
// grant write access to anybody else than the system, the administrators, the installer
// service, the creator-owner placeholder and the plugin's own account; the drive's root is not
// judged. A missing folder is judged by its existing parents.
[[nodiscard]] Result<std::string> OthersWhoCanWrite(const std::string& path);

} // namespace qrp::files
