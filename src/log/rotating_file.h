// A log file that rotates by size. The file is opened on the first write (appended to while it
// is below the maximum size; its folder is created when missing). When a write would take it
// past the maximum size it is renamed to a backup
//   <name without extension>-<UTC time 2006-01-02T15-04-05.000><extension>
// in the same folder and a new file is started; then backups beyond the maximum count (newest
// kept) or older than the maximum age are deleted and the others compressed to <backup>.gz.
// Compression runs on the writing thread, under the writer's lock.
//
// Writes are serialised, so records never interleave. Failures (folder, rename, open, write)
// are returned by WriteRecord and make Write return false; cleanup failures are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/writer.h"

namespace qrp::log {

struct RotationSettings {
  std::string FileName{};
  int64_t MaxSize = 0;    // megabytes; below 1 reads as 20
  int64_t MaxBackups = 0; // backups kept; 0 keeps all
  int64_t MaxAge = 0;     // days a backup is kept; 0 keeps all
  bool Compress = true;
};

class RotatingFile final : public Writer {
public:
  explicit RotatingFile(RotationSettings settings);
  ~RotatingFile() override;

  bool Write(std::string_view bytes) override { return WriteRecord(bytes) == nullptr; }
  [[nodiscard]] ErrorPtr WriteRecord(std::string_view bytes);
  // Closes the file; a later write opens it again.
  void Close() override;
  // Starts a new file now (the current one becomes a backup).
  [[nodiscard]] ErrorPtr Rotate();

  [[nodiscard]] const RotationSettings& Settings() const { return settings_; }

private:
  ErrorPtr openExistingOrNew(size_t writeLength);
  ErrorPtr openNew();
  ErrorPtr rotateLocked();
  void mill();
  [[nodiscard]] std::filesystem::path backupPath() const;

  RotationSettings settings_;
  std::filesystem::path path_;
  int64_t maxBytes_;
  std::mutex mutex_;
  std::ofstream file_;
  int64_t size_ = 0;
};

} // namespace qrp::log
