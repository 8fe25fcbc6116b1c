// Modifiers that Log::With applies to the new logger it makes. Never fail.
#pragma once

#include <memory>

#include "log/level.h"
#include "log/log.h"

namespace qrp::log {

class Option {
public:
  virtual ~Option() = default;
  // Edits the new logger; runs before the logger is handed out.
  virtual void apply(LogImpl& logger) const = 0;
};

// Sets the threshold of the new logger.
[[nodiscard]] OptionPtr WithLevel(LogLevel level);

} // namespace qrp::log
