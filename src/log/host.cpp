/*
 * Answers host questions from one process-wide cache whose mutex is held for the whole of each
 * call. Values are worked out on first request; the process name and the folder both derive from
 * the invocation path, so replacing that path clears them.
 */
#include "log/host.h"
#include "base/fs_path.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "log/host_os.h"

namespace qrp::log {
namespace {

struct HostCache {
  std::mutex mutex;
  std::optional<std::string> invocation; // argument 0
  std::optional<std::string> processName;
  std::optional<std::string> folder;
  std::string hostName;
};

HostCache& cache() {
  // Never destroyed: threads may still log while the process ends.
  static auto* c = new HostCache;
  return *c;
}

// The caller must hold the mutex. An empty answer from the system is kept too and not asked for
// again.
const std::string& invocationLocked(HostCache& c) {
  if (!c.invocation) {
    c.invocation = osInvocationPath();
  }
  return *c.invocation;
}

} // namespace

void SetInvocationPath(std::string argv0) {
  HostCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.invocation = std::move(argv0);
  c.processName.reset();
  c.folder.reset();
}

std::string Hostname(std::string_view fallback) {
  HostCache& c = cache();
  std::lock_guard lock(c.mutex);
  // Empty means not yet known. A failed query stores nothing, so the next call tries again and may
  // pass another fallback.
  if (c.hostName.empty()) {
    Result<std::string> name = osHostname();
    if (!name || name->empty()) {
      return std::string(fallback);
    }
    c.hostName = std::move(*name);
  }
  return c.hostName;
}

std::string ProcessName() {
  HostCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.processName) {
    c.processName = PathToUtf8(PathFromUtf8(invocationLocked(c)).filename());
  }
  return *c.processName;
}

std::string InvocationPath() {
  HostCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.folder) {
    const std::filesystem::path dir = PathFromUtf8(invocationLocked(c)).parent_path();
    // "tool" has no parent and gives ".", while "./bin/tool" gives "bin".
    c.folder = dir.empty() ? std::string(".") : PathToUtf8(dir.lexically_normal());
  }
  return *c.folder;
}

} // namespace qrp::log
