#include "files/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/posix/eintr.h"
#include "base/posix/unique_fd.h"
#include "files/folder.h"

namespace qrp::files {

struct HeldFile::Handle {
  posix::UniqueFd fd;
};

Result<HeldFile> HeldFile::Open(const std::string& path) {
  posix::UniqueFd fd(posix::RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
  if (!fd.IsValid()) {
    return Fail(ErrnoError("open", path));
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(ErrnoError("fstat", path));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Fail(WrapError("open " + path + ": " + ErrNotPlainFile()->Text(), ErrNotPlainFile()));
  }
  return HeldFile(std::make_unique<Handle>(Handle{std::move(fd)}), path);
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
