#include "files/manager.h"

#include <array>
#include <cerrno>

#include "base/base64.h"
#include "base/path.h"
#include "files/file_handle.h"
#include "files/file_reader.h"

namespace qrp::files {
namespace {

constexpr const char* Code = "FilesError";

ErrorPtr filesError(const char* message, ErrorPtr cause) {
  return NewServiceError(Code, message, std::move(cause));
}

} // namespace

ErrorPtr Manager::WriteFile(std::string_view directory, std::string_view fileName,
                            std::string_view base64Content) const {
  auto bytes = Base64Decode(base64Content);
  if (!bytes) {
    return filesError("failed to decode base64", bytes.error());
  }
  const std::string path = path::Join({directory, fileName});
  auto file = OpenFile(path, OpenMode::CreateWrite);
  if (!file) {
    return filesError("failed to create file", file.error());
  }
  errno = 0;
  if (std::fwrite(bytes->data(), 1, bytes->size(), file->get()) != bytes->size() ||
      std::fflush(file->get()) != 0) {
    return filesError("failed to write file", ErrnoError("write", path));
  }
  errno = 0;
  if (std::fclose(file->release()) != 0) {
    return filesError("failed to write file", ErrnoError("close", path));
  }
  return nullptr;
}

Result<std::string> Manager::ReadFile(std::string_view rawPath) const {
  const std::string path = path::Clean(rawPath);
  auto file = OpenFile(path, OpenMode::Read);
  if (!file) {
    return Fail(filesError("failed to open file", file.error()));
  }
  FileReader reader(file->get(), path);
  std::string content;
  std::array<char, std::size_t{64} * 1024> buf{};
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) {
      return Fail(filesError("failed to open file", n.error()));
    }
    if (*n == 0) {
      return content;
    }
    content.append(buf.data(), *n);
  }
}

Result<std::string> Manager::ReadAndBase64EncodeFile(std::string_view path) const {
  auto content = ReadFile(path);
  if (!content) {
    return Fail(filesError("failed to read file", content.error()));
  }
  return Base64Encode(*content);
}

Result<std::string> Manager::ReadAndBase64DecodeFile(std::string_view path) const {
  auto content = ReadFile(path);
  if (!content) {
    return Fail(filesError("failed to read file", content.error()));
  }
  auto bytes = Base64Decode(*content);
  if (!bytes) {
    return Fail(filesError("failed to decode base64", bytes.error()));
  }
  return bytes;
}

ErrorPtr Manager::ValidateHash(std::string_view rawPath, std::string_view expected,
                               const checksum::Type& type) const {
  const std::string path = path::Clean(rawPath);
  auto file = OpenFile(path, OpenMode::Read);
  if (!file) {
    return filesError("failed to open file", file.error());
  }
  FileReader reader(file->get(), path);
  return ValidateHash(reader, expected, type);
}

ErrorPtr Manager::ValidateHash(checksum::Reader& in, std::string_view expected,
                               const checksum::Type& type) const {
  auto service = checksum::GetService(type);
  if (!service) {
    return filesError("unsupported checksum type", service.error());
  }
  auto [ok, err] = (*service)->Validate(in, expected);
  (void)ok; // the error alone decides
  if (err) {
    return filesError("failed to validate file hash", err);
  }
  return nullptr;
}

ErrorPtr Manager::ValidateMD5Hash(std::string_view path, std::string_view expected) const {
  return ValidateHash(path, expected, checksum::MD5);
}

ErrorPtr Manager::ValidateSHA256Hash(std::string_view path, std::string_view expected) const {
  return ValidateHash(path, expected, checksum::SHA256);
}

ErrorPtr Manager::ValidateSHA256Hash(checksum::Reader& in, std::string_view expected) const {
  return ValidateHash(in, expected, checksum::SHA256);
}

} // namespace qrp::files
