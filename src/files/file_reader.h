// A checksum::Reader over an open stdio stream; a read error carries the operating system's
// error, e.g. "read /x: Is a directory".
#pragma once

#include <cstdio>
#include <string>

#include "files/checksum.h"

namespace qrp::files {

class FileReader final : public checksum::Reader {
public:
  FileReader(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;

private:
  std::FILE* file_;
  std::string path_;
};

} // namespace qrp::files
