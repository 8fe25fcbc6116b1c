// The plugin-wide logger handle. Installed loggers are kept alive for the rest of the process,
// so the reference PluginLog() returns stays valid on every thread.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "log/registry.h"

namespace qrp::log {
namespace {

struct PluginSlot {
  std::mutex mutex;
  std::vector<LogPtr> installed; // keeps every installed logger alive
  LogPtr discard;
  std::atomic<Log*> current{nullptr};
};

PluginSlot& slot() {
  // Never destroyed: threads may still log while the process ends.
  static PluginSlot* s = [] {
    auto* fresh = new PluginSlot;
    fresh->discard = GetViaName(DiscardLoggerName);
    fresh->current.store(fresh->discard.get());
    return fresh;
  }();
  return *s;
}

} // namespace

Log& PluginLog() {
  return *slot().current.load(std::memory_order_acquire);
}

void SetPluginLog(LogPtr log) {
  PluginSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!log) {
    log = s.discard;
  }
  if (std::find(s.installed.begin(), s.installed.end(), log) == s.installed.end()) {
    s.installed.push_back(log);
  }
  s.current.store(log.get(), std::memory_order_release);
}

LogPtr PluginLogHandle() {
  PluginSlot& s = slot();
  std::lock_guard lock(s.mutex);
  Log* current = s.current.load();
  if (current == s.discard.get()) {
    return s.discard;
  }
  for (const LogPtr& log : s.installed) {
    if (log.get() == current) {
      return log;
    }
  }
  return s.discard;
}

} // namespace qrp::log
