#include "log/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/format.h"
#include "log/host.h"
#include "log/logger_impl.h"

namespace qrp::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, LogPtr, std::less<>> loggers;
};

CreateResult createLocked(Registry& r, const Config& given) {
  Config copy = given.Clone();
  copy.setLogFormat();
  copy.name();
  if (auto it = r.loggers.find(copy.Name); it != r.loggers.end()) {
    const std::string file = copy.fileName();
    return {it->second,
            Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", copy.Name, file)};
  }
  auto impl = std::make_shared<LogImpl>();
  impl->config = std::move(copy);
  impl->hostName = Hostname(impl->config.filler());
  impl->host = Host{impl->hostName};
  impl->buildService();
  const BackendConfig settings = GetBackendConfig(impl->config);
  impl->setOutput();
  impl->buildBackend(settings);
  auto log = std::make_shared<Log>(impl);
  r.loggers.emplace(impl->config.Name, log);
  return {log, nullptr};
}

Registry& registry() {
  // Never destroyed: threads may still log while the process ends.
  static Registry* r = [] {
    auto* fresh = new Registry;
    Config discard;
    discard.Name = DiscardLoggerName;
    discard.Destination = DestinationDiscard;
    (void)createLocked(*fresh, discard);
    return fresh;
  }();
  return *r;
}

} // namespace

CreateResult Create(const Config& config) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return createLocked(r, config);
}

CreateResult Update(const Config& config) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Config copy = config.Clone();
  copy.name();
  auto it = r.loggers.find(copy.Name);
  if (it == r.loggers.end()) {
    return createLocked(r, copy);
  }
  const LogPtr& log = it->second;
  LogImpl& impl = log->Impl();
  impl.config = std::move(copy);
  const BackendConfig settings = GetBackendConfig(impl.config);
  impl.setOutput();
  impl.buildService();
  impl.buildBackend(settings);
  log->RefreshGate();
  return {log, nullptr};
}

LogPtr Get() {
  return GetViaName(ProcessName());
}

LogPtr GetViaName(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string process = ProcessName();
  if (name.empty()) {
    name = process;
  }
  if (auto it = r.loggers.find(name); it != r.loggers.end()) {
    return it->second;
  }
  if (name == process) {
    return createLocked(r, Config{}).log;
  }
  const std::string message = Sprintf("logger with Name: %s does not exist", name);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

} // namespace qrp::log
