// A file opened once for reading and held open: its digest and every later read of it come from
// the same open file, so renaming or replacing the file by its name meanwhile changes nothing
// about what is read. Used for the downloaded micromamba archive, whose digest is checked and
// which is then extracted.
//
// The file is opened as itself, never through a link (Windows: a reparse point), and without
// blocking on a FIFO; anything but a regular file with one name is refused (ErrNotPlainFile).
// Failures carry the operating system's error, e.g. "open /x/y: Too many levels of symbolic
// links" or "read /x/y: Input/output error".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "files/checksum.h"

namespace qrp::files {

class HeldFile final : public checksum::Reader {
public:
  [[nodiscard]] static Result<HeldFile> Open(const std::string& path);

  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile() override;

  // Reads on from the current position; 0 at the end.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;
  // Goes back to the first byte, so that the file can be read again.
  [[nodiscard]] ErrorPtr Rewind();
  // The path the file was opened by (for messages only: the name may lead elsewhere by now).
  [[nodiscard]] const std::string& Path() const { return path_; }

  struct Handle;

private:
  friend class Folder;
  // Takes over an open file's descriptor (Windows: its HANDLE).
  [[nodiscard]] static HeldFile adopt(std::intptr_t handle, std::string path);
  HeldFile(std::unique_ptr<Handle> handle, std::string path);
  std::unique_ptr<Handle> handle_;
  std::string path_;
};

} // namespace qrp::files
