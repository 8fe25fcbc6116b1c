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

#include "base/error.h"

namespace qrp::files {

// A file larger than the reader's limit.
[[nodiscard]] const ErrorPtr& ErrFileTooLarge();
// A file that is not a regular file, or that has more than one hard link.
[[nodiscard]] const ErrorPtr& ErrNotPlainFile();
// Reading went past its deadline.
[[nodiscard]] const ErrorPtr& ErrReadDeadline();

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
  // name is no failure. On Windows a Folder held for `name` itself must be closed first.
  [[nodiscard]] ErrorPtr RemoveTree(std::string_view name) const;

  // Gives this folder to the owner of `other` (POSIX: its user and group) when the plugin runs
  // as root and does not own `other` itself; otherwise does nothing. On Windows the folder takes
  // the access rules of the folder above it (in a profile: its user's full control) instead of
  // its own.
  [[nodiscard]] ErrorPtr GiveToOwnerOf(const Folder& other) const;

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

// Whether accounts other than the administrators can create or replace entries in the folder
// or in one of its parents (POSIX: write permission for group or others, or an owner other
// than root, on any existing level; Windows: a write grant to anybody else than the system,
// the administrators, the installer service and the creator-owner placeholder). A missing
// folder is judged by its existing parents.
[[nodiscard]] Result<bool> WritableByOthers(const std::string& path);

} // namespace qrp::files
