#include "cli/service_init.h"

#include "base/path.h"

namespace qrp::cli {
namespace {

class serviceInit final : public ServiceInit {
public:
  void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                   const std::vector<std::string>& args, int configIndex, int logIndex) override {
    configFilePath_ = defaultConfigPath;
    logFilePath_ = defaultLogPath;
    configIndex_ = configIndex;
    logIndex_ = logIndex;
    auto entry = [&args](int index) -> const std::string* {
      if (index < 0 || static_cast<size_t>(index) >= args.size() ||
          args[static_cast<size_t>(index)].empty()) {
        return nullptr;
      }
      return &args[static_cast<size_t>(index)];
    };
    if (const std::string* p = entry(configIndex_)) {
      configFilePath_ = *p;
    }
    if (const std::string* p = entry(logIndex_)) {
      logFilePath_ = *p;
    }
    if (!args.empty() && !args[0].empty()) {
      executablePath_ = path::Dir(args[0]);
    }
  }
  [[nodiscard]] std::string GetConfigPath() const override { return configFilePath_; }
  [[nodiscard]] std::string GetLogFilePath() const override { return logFilePath_; }
  [[nodiscard]] std::string GetExecutablePath() const override { return executablePath_; }

private:
  std::string configFilePath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executablePath_;
};

} // namespace

std::unique_ptr<ServiceInit> newServiceInit() {
  return std::make_unique<serviceInit>();
}

ServiceInit& ServiceInitFactoryImpl::GetServiceInit() const {
  static const std::unique_ptr<ServiceInit> instance = newServiceInit();
  return *instance;
}

} // namespace qrp::cli
