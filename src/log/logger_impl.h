// The state behind a Log handle (loggerImpl). Shared by Log, the registry and the options;
// not for other modules.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "log/backend.h"
#include "log/config.h"
#include "log/context.h"
#include "log/entity.h"
#include "log/writer.h"

namespace qrp::log {

// A value that every level record of the logger carries in its Event under `key`.
struct EventData {
  nlohmann::ordered_json data;
  std::string key;
};

class LogImpl {
public:
  std::atomic<WriterPtr> writer; // receives text records
  Config config;                 // the logger's own copy
  std::string hostName;
  Host host;
  Service service;
  std::mutex mutex;                // guards replacing the writer
  std::atomic<BackendPtr> backend; // receives JSON records
  std::optional<EventData> data;
  std::optional<RequestContext> ctx; // identifiers for records of the plain families

  // Closes the installed writer and installs the one of the configured destination (an
  // invalid destination becomes FILE).
  void setOutput();
  // Builds the backend for the installed writer or the settings' output paths; a backend that
  // cannot be built is replaced by one that writes nowhere.
  void buildBackend(const BackendConfig& settings);
  // Service part from the configuration (the process name for an empty ServiceName, stored).
  void buildService();
};

} // namespace qrp::log
