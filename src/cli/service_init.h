// The process-wide argument holder: which argument positions hold the configuration and log
// paths, their defaults, and the executable's folder. Made on first use and kept for the life
// of the process (main thread only). Never fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qrp::cli {

class ServiceInit {
public:
  virtual ~ServiceInit() = default;
  // Records the defaults, then takes the entries at the two positions when they exist and are
  // not empty, and the folder part of entry 0 (cleaned) when entry 0 is not empty.
  virtual void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                           const std::vector<std::string>& args, int configIndex, int logIndex) = 0;
  [[nodiscard]] virtual std::string GetConfigPath() const = 0;
  [[nodiscard]] virtual std::string GetLogFilePath() const = 0;
  [[nodiscard]] virtual std::string GetExecutablePath() const = 0;
};

// A fresh holder with nothing recorded.
[[nodiscard]] std::unique_ptr<ServiceInit> newServiceInit();

struct ServiceInitFactoryImpl {
  // The process's holder, made on first use.
  [[nodiscard]] ServiceInit& GetServiceInit() const;
};

} // namespace qrp::cli
