#include "log/options.h"

#include "log/logger_impl.h"

namespace qrp::log {
namespace {

class levelOption final : public Option {
public:
  explicit levelOption(LogLevel level) : level_(level) {}
  void apply(LogImpl& logger) const override { logger.level = level_; }

private:
  LogLevel level_;
};

} // namespace

OptionPtr WithLevel(LogLevel level) { return std::make_shared<levelOption>(level); }

} // namespace qrp::log
