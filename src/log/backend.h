// The structured backend: a small leveled JSON encoder whose records go to sinks opened by
// name ("stdout", "stderr") or to one given writer, with a level threshold, caller capture and
// optional sampling. GetBackendConfig derives its settings from a logger configuration.
//
// Building by name fails for an unknown encoding or output path; writing never fails: a sink
// that refuses a record is reported on the error output and the record is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "log/config.h"
#include "log/sampler.h"
#include "log/writer.h"

namespace qrp::log {

// Backend levels; DPanic is the level one step above Error (it never stops the process here).
enum class BackendLevel : int { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3 };
[[nodiscard]] std::string_view BackendLevelName(BackendLevel level); // "debug", ...
// The backend level of a logger level: TRACE and DEBUG debug, WARN warn, ERROR error, FATAL the
// level above error (it writes and never stops the process), anything else info.
[[nodiscard]] BackendLevel BackendLevelOf(const LogLevel& level);

struct EncoderConfig {
  enum class TimeForm { EpochSeconds, RFC3339Nano };
  // An empty key leaves its part out of every record.
  std::string MessageKey, LevelKey, TimeKey, NameKey, CallerKey, StacktraceKey;
  std::string LineEnding = "\n";
  TimeForm Time = TimeForm::EpochSeconds;
  // Level names are written in lower case and callers in their short form.
};

struct SamplingConfig {
  uint64_t Initial = 100;
  uint64_t Thereafter = 100;
};

struct BackendConfig {
  BackendLevel Level = BackendLevel::Info;
  bool Development = false;
  std::optional<SamplingConfig> Sampling;
  std::string Encoding = "json";
  EncoderConfig Encoder;
  std::vector<std::string> OutputPaths;
  std::vector<std::string> ErrorOutputPaths;
};

// The backend settings of a logger: production preset, threshold from the level, sampling
// 100/100 per second, the record keys of its format and the output paths of its destination.
// Stores FILE into an invalid destination.
[[nodiscard]] BackendConfig GetBackendConfig(Config& config);

class Backend {
public:
  // sampling: nullptr for none.
  Backend(BackendLevel threshold, EncoderConfig encoder, std::vector<WriterPtr> sinks,
          WriterPtr errorOutput, std::unique_ptr<Sampler> sampling);

  [[nodiscard]] bool Enabled(BackendLevel level) const { return level >= threshold_; }
  // Encodes one record (threshold and sampling permitting) and writes it to every sink.
  // caller: nullptr when the position is unknown. fields: an object whose members follow the
  // entry's own keys.
  void Write(BackendLevel level, std::string_view message, const std::source_location* caller,
             const nlohmann::ordered_json& fields);
  // Flushes every sink; the first error is returned.
  [[nodiscard]] ErrorPtr Sync();

private:
  BackendLevel threshold_;
  EncoderConfig encoder_;
  std::vector<WriterPtr> sinks_;
  WriterPtr errorOutput_;
  std::unique_ptr<Sampler> sampler_;
  std::mutex mutex_;
};
using BackendPtr = std::shared_ptr<Backend>;

// Builds a backend from its settings, opening the output and error-output paths by name, with
// sampling when the settings ask for it.
[[nodiscard]] Result<BackendPtr> BuildBackend(const BackendConfig& settings);
// A backend writing to `writer` alone, with the settings' encoder and threshold, no sampling.
[[nodiscard]] BackendPtr buildLoggerSyncWriter(WriterPtr writer, const BackendConfig& settings);
// A backend that writes nowhere.
[[nodiscard]] BackendPtr NopBackend();

} // namespace qrp::log
