#include "log/rotating_file.h"
#include "base/fs_path.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "log/clock.h"
#include "log/gzip.h"
#include "log/time_format.h"

namespace qrp::log {
namespace fs = std::filesystem;
namespace {

constexpr int64_t megabyte = int64_t{1024} * 1024;
constexpr std::string_view compressedSuffix = ".gz";

// 2006-01-02T15-04-05.000
std::string backupStamp(TimePoint t) {
  const CivilTime c = SplitUTC(t);
  std::string out;
  AppendDigits(out, static_cast<uint64_t>(c.year), 4);
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += 'T';
  AppendDigits(out, c.hour, 2);
  out += '-';
  AppendDigits(out, c.minute, 2);
  out += '-';
  AppendDigits(out, c.second, 2);
  out += '.';
  AppendDigits(out, c.nanos / 1000000, 3);
  return out;
}

std::optional<TimePoint> parseStamp(std::string_view s) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != shape.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return TimePoint(sys_days(ymd)) + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2)) +
         milliseconds(num(20, 3));
}

constexpr fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

// The log and its backups hold whatever the plugin logged: readable by the owner alone. A file
// made here starts empty and owner-only before any byte goes in; one found (an older version's,
// or appended to) is narrowed. (On Windows the bits stand only for the read-only attribute; the
// folder's access list decides there.)
void makeOwnerOnly(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, ownerOnly, fs::perm_options::replace, ec);
}

void createOwnerOnly(const fs::path& path) {
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
  }
  makeOwnerOnly(path);
}

struct Backup {
  TimePoint time;
  std::string stamp;
  fs::path path;
  bool compressed;
};

} // namespace

RotatingFile::RotatingFile(RotationSettings settings)
    : settings_(std::move(settings)), path_(PathFromUtf8(settings_.FileName)),
      maxBytes_((settings_.MaxSize < 1 ? 20 : settings_.MaxSize) * megabyte) {}

RotatingFile::~RotatingFile() = default;

ErrorPtr RotatingFile::WriteRecord(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto length = static_cast<int64_t>(bytes.size());
  if (!file_.is_open()) {
    if (ErrorPtr err = openExistingOrNew(bytes.size())) {
      return err;
    }
  }
  // A record larger than the maximum still goes whole into a file of its own.
  if (size_ > 0 && size_ + length > maxBytes_) {
    if (ErrorPtr err = rotateLocked()) {
      return err;
    }
  }
  file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file_.flush();
  if (!file_) {
    ErrorPtr err = ErrnoError("write", settings_.FileName);
    file_.close();
    return err;
  }
  size_ += length;
  return nullptr;
}

void RotatingFile::Close() {
  std::lock_guard lock(mutex_);
  file_.close();
}

ErrorPtr RotatingFile::Rotate() {
  std::lock_guard lock(mutex_);
  return rotateLocked();
}

ErrorPtr RotatingFile::openExistingOrNew(size_t writeLength) {
  mill();
  std::error_code ec;
  if (!fs::exists(path_, ec)) {
    return openNew();
  }
  const auto existing = fs::file_size(path_, ec);
  if (ec) {
    return SystemError("stat", settings_.FileName, ec);
  }
  if (static_cast<int64_t>(existing + writeLength) > maxBytes_) {
    return rotateLocked();
  }
  makeOwnerOnly(path_);
  file_.open(path_, std::ios::binary | std::ios::app);
  if (!file_.is_open()) {
    // An existing file that cannot be appended to is set aside and a new one started.
    return openNew();
  }
  size_ = static_cast<int64_t>(existing);
  return nullptr;
}

ErrorPtr RotatingFile::openNew() {
  std::error_code ec;
  if (const fs::path dir = path_.parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      return SystemError("mkdir", PathToUtf8(dir), ec);
    }
  }
  if (fs::exists(path_, ec)) {
    fs::rename(path_, backupPath(), ec);
    if (ec) {
      return SystemError("rename", settings_.FileName, ec);
    }
  }
  createOwnerOnly(path_);
  file_.open(path_, std::ios::binary | std::ios::trunc);
  if (!file_.is_open()) {
    return ErrnoError("open", settings_.FileName);
  }
  size_ = 0;
  return nullptr;
}

ErrorPtr RotatingFile::rotateLocked() {
  file_.close();
  if (ErrorPtr err = openNew()) {
    return err;
  }
  mill();
  return nullptr;
}

fs::path RotatingFile::backupPath() const {
  const std::string stem = PathToUtf8(path_.stem());
  const std::string ext = PathToUtf8(path_.extension());
  TimePoint t = Now();
  std::error_code ec;
  // Two rotations within one millisecond must not overwrite each other's backup.
  for (;;) {
    fs::path candidate =
        path_.parent_path() /
        PathFromUtf8(std::string(stem).append("-").append(backupStamp(t)).append(ext));
    fs::path compressed = candidate;
    compressed += compressedSuffix;
    if (!fs::exists(candidate, ec) && !fs::exists(compressed, ec)) {
      return candidate;
    }
    t += std::chrono::milliseconds(1);
  }
}

void RotatingFile::mill() {
  const std::string prefix = PathToUtf8(path_.stem()) + "-";
  const std::string ext = PathToUtf8(path_.extension());
  const std::string gzExt = ext + std::string(compressedSuffix);
  fs::path dir = path_.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) {
      continue;
    }
    const std::string name = PathToUtf8(it->path().filename());
    if (!name.starts_with(prefix)) {
      continue;
    }
    std::string_view rest = std::string_view(name).substr(prefix.size());
    bool compressed = false;
    if (rest.ends_with(gzExt)) {
      rest.remove_suffix(gzExt.size());
      compressed = true;
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    if (auto t = parseStamp(rest)) {
      backups.push_back(Backup{*t, std::string(rest), it->path(), compressed});
    }
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  const TimePoint cutoff = Now() - std::chrono::hours(24) * settings_.MaxAge;
  std::set<std::string> kept;
  std::vector<const Backup*> toCompress;
  for (const Backup& b : backups) {
    const bool fresh = kept.contains(b.stamp) || settings_.MaxBackups <= 0 ||
                       static_cast<int64_t>(kept.size()) < settings_.MaxBackups;
    const bool young = settings_.MaxAge <= 0 || b.time >= cutoff;
    if (!fresh || !young) {
      fs::remove(b.path, ec);
      continue;
    }
    kept.insert(b.stamp);
    makeOwnerOnly(b.path);
    if (!b.compressed) {
      toCompress.push_back(&b);
    }
  }
  if (settings_.Compress) {
    for (const Backup* b : toCompress) {
      fs::path target = b->path;
      target += compressedSuffix;
      // The compressor truncates the file it is given, which keeps these permissions.
      createOwnerOnly(target);
      if (CompressFile(b->path, target) != nullptr) {
        fs::remove(target, ec); // the backup stays uncompressed
      }
    }
  }
}

} // namespace qrp::log
