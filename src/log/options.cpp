#include "log/options.h"

#include "log/logger_impl.h"

namespace qrp::log {
namespace {

class levelOption final : public Option {
public:
  explicit levelOption(LogLevel level) : level_(level) {}
  void apply(LogImpl& logger) const override { logger.config.LogLevel = level_; }

private:
  LogLevel level_;
};

class dataOption final : public Option {
public:
  dataOption(std::string key, nlohmann::ordered_json value)
      : data_{std::move(value), std::move(key)} {}
  void apply(LogImpl& logger) const override { logger.data = data_; }

private:
  EventData data_;
};

class contextOption final : public Option {
public:
  explicit contextOption(RequestContext ctx) : ctx_(std::move(ctx)) {}
  void apply(LogImpl& logger) const override { logger.ctx = ctx_; }

private:
  RequestContext ctx_;
};

} // namespace

OptionPtr WithLevel(LogLevel level) {
  return std::make_shared<levelOption>(level);
}

OptionPtr WithData(std::string key, nlohmann::ordered_json value) {
  return std::make_shared<dataOption>(std::move(key), std::move(value));
}

OptionPtr WithContext(RequestContext ctx) {
  return std::make_shared<contextOption>(std::move(ctx));
}

} // namespace qrp::log
