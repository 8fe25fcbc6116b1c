// The state behind a Log handle (interim).
#pragma once

#include <mutex>
#include <string>

#include "log/level.h"
#include "log/writer.h"

namespace qrp::log {

class LogImpl {
public:
  std::mutex mutex;
  WriterPtr writer;
  LogLevel level = LevelInfo;
  std::string hostName = "-";
  std::string serviceName = "RPA-PLUGIN";
};

} // namespace qrp::log
