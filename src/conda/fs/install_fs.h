// File-system steps of the micromamba installation and of the base deps file: status queries,
// whole-file writes (reads use base/read_file.h) and removing a folder tree.
//
// Every failure is returned as an operating-system error (SystemError) naming the step and the
// path, so that callers can still tell a missing file (IsNotExist) from other failures.
// Paths are UTF-8 text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::conda::installfs {

// Whether something exists at the path (links followed). "Does not exist" covers a missing
// folder above it too; any other failure to ask is an error.
[[nodiscard]] Result<bool> Exists(const std::string& path);

// Creates the folder and every missing folder above it, where only the administrators can
// change it (files::Folder::OpenAdminOnly; otherwise it fails with files::ErrOthersCanWrite and
// makes nothing in such a place). POSIX: each folder made here gets mode 0755 (writable by the
// plugin's account only, searchable by everybody, so that bots run as the logged-on user reach
// the environments) and no access list, whatever the file-creation mask and the default access
// list above. Windows: each folder made here gets the plugin's protected folder descriptor.
[[nodiscard]] ErrorPtr CreateFolders(const std::string& path);

// Why an environment folder cannot be trusted to hold only what the plugin's account put there,
// or an empty text when it can (or when it does not exist). POSIX: the folder and its
// "conda-meta" (when there) must be folders, not links, owned by the plugin's account and not
// writable by group or others, by their mode or by an entry of their access list. Windows:
// neither, nor a folder above them, may be writable by anybody but the administrators and the
// plugin's account (files::OthersWhoCanWrite). Fails only when the folder cannot be looked at.
[[nodiscard]] Result<std::string> WhyEnvUntrusted(const std::string& envFolder);

// Deletes one file; a missing file is no error.
void RemoveFileQuietly(const std::string& path);
// Deletes one file (a link itself, not its target); a missing file or folder above it is no
// error, any other failure is returned.
[[nodiscard]] ErrorPtr RemoveFile(const std::string& path);

// Moves `from` to `to` in one step, replacing a file at `to`; both lie in one folder. On POSIX
// the folder's entry is flushed too, so the move survives a power cut; on Windows the move is
// written through.
[[nodiscard]] ErrorPtr ReplaceFile(const std::string& from, const std::string& to);
// Moves the folder `from` to `to` (which must not exist) in one step, on the same volume.
[[nodiscard]] ErrorPtr MoveFolder(const std::string& from, const std::string& to);

// A file opened for writing: created, or truncated when it exists. Closed by Close or on
// destruction (a failure to close is then not reported).
class OutputFile {
public:
  enum class Kind {
    Data,       // read and write for everyone (before the umask)
    Executable, // runnable by everyone (the session user runs it too), writable by the owner only
  };
  class Handle;

  [[nodiscard]] static Result<OutputFile> Create(const std::string& path, Kind kind);
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  ~OutputFile();

  // Writes all bytes.
  [[nodiscard]] ErrorPtr Write(std::string_view bytes);
  // Flushes the content to the disk.
  [[nodiscard]] ErrorPtr Sync();
  [[nodiscard]] ErrorPtr Close();

private:
  OutputFile(std::unique_ptr<Handle> handle, std::string path);
  std::unique_ptr<Handle> handle_;
  std::string path_;
};

// Removes the path and everything below it. Symbolic links and junctions inside are removed
// themselves; what they point to is never touched. A path that does not exist is no error.
[[nodiscard]] ErrorPtr RemoveTree(const std::string& path);

} // namespace qrp::conda::installfs
