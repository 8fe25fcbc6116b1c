#include "files/held_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "files/posix/plain_file.h"

namespace qrp::files {

struct HeldFile::Handle {
  posix::UniqueFd fd;
};

Result<HeldFile> HeldFile::Open(const std::string& path) {
  Result<PlainFile> file = OpenPlainFile(path, O_RDONLY);
  if (!file) {
    return Fail(file.error());
  }
  return HeldFile(std::make_unique<Handle>(Handle{std::move(file->fd)}), path);
}

HeldFile HeldFile::adopt(std::intptr_t handle, std::string path) {
  return HeldFile(std::make_unique<Handle>(Handle{posix::UniqueFd(static_cast<int>(handle))}),
                  std::move(path));
}

HeldFile::HeldFile(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

Result<std::size_t> HeldFile::Read(std::span<char> buf) {
  const ssize_t n =
      posix::RetryOnEintr([&] { return ::read(handle_->fd.Get(), buf.data(), buf.size()); });
  if (n < 0) {
    return Fail(ErrnoError("read", path_));
  }
  return static_cast<std::size_t>(n);
}

ErrorPtr HeldFile::Rewind() {
  if (::lseek(handle_->fd.Get(), 0, SEEK_SET) != 0) {
    return ErrnoError("lseek", path_);
  }
  return nullptr;
}

} // namespace qrp::files
