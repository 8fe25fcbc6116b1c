#include "files/held_file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/win/last_error.h"
#include "base/win/scoped_handle.h"
#include "files/win/plain_file.h"

namespace qrp::files {

struct HeldFile::Handle {
  win::ScopedHandle handle;
};

Result<HeldFile> HeldFile::Open(const std::string& path) {
  // No write or delete sharing: while the file is held, nobody can change its bytes.
  Result<PlainFile> file = OpenPlainFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file) {
    return Fail(file.error());
  }
  return HeldFile(std::make_unique<Handle>(Handle{std::move(file->handle)}), path);
}

HeldFile HeldFile::adopt(std::intptr_t handle, std::string path) {
  return HeldFile(
      std::make_unique<Handle>(Handle{win::ScopedHandle(reinterpret_cast<HANDLE>(handle))}),
      std::move(path));
}

HeldFile::HeldFile(std::unique_ptr<Handle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

Result<std::size_t> HeldFile::Read(std::span<char> buf) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
  DWORD got = 0;
  if (!::ReadFile(handle_->handle.Get(), buf.data(), want, &got, nullptr)) {
    return Fail(win::LastError("read", path_));
  }
  return static_cast<std::size_t>(got);
}

ErrorPtr HeldFile::Rewind() {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle_->handle.Get(), start, nullptr, FILE_BEGIN)) {
    return win::LastError("seek", path_);
  }
  return nullptr;
}

} // namespace qrp::files
