// Modifiers that Log::With applies, in order, to the new logger it makes. Never fail.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "log/context.h"
#include "log/level.h"
#include "log/log.h"

namespace qrp::log {

class Option {
public:
  virtual ~Option() = default;
  // Edits the new logger before it is handed out.
  virtual void apply(LogImpl& logger) const = 0;
};

// Sets the threshold of the new logger. For JSON records the shared backend keeps its own
// threshold.
[[nodiscard]] OptionPtr WithLevel(LogLevel level);
// Every level record of the new logger carries `value` under `key` (JSON records: inside the
// Event object).
[[nodiscard]] OptionPtr WithData(std::string key, nlohmann::ordered_json value);
// Records of the plain families take their identifiers from `ctx`.
[[nodiscard]] OptionPtr WithContext(RequestContext ctx);

} // namespace qrp::log
