/*
 * Turns log calls into one-line JSON records and hands them to a list of writers. Settings run
 * from Config through GetBackendConfig into BuildBackend, which opens outputs by name, or into
 * buildLoggerSyncWriter, which takes a writer ready made. Write filters by level and sampler,
 * builds the record without a lock, and holds the mutex just for the output. Sync takes the same
 * mutex, so a flush cannot fall in the middle of a record.
 */
#include "log/backend.h"

#include <chrono>

#include "base/format.h"
#include "base/time_text.h"
#include "log/caller.h"
#include "log/clock.h"
#include "log/time_format.h"

namespace qrp::log {
namespace {

using ojson = nlohmann::ordered_json;

// The message and level keys stay empty, so Write adds just the time and caller here; the rest of
// the record must come from its fields argument.
EncoderConfig structuredEncoder() {
  EncoderConfig e;
  e.CallerKey = "Caller";
  e.Time = EncoderConfig::TimeForm::RFC3339Nano;
  return e;
}

// Time keeps its default form, so "ts" is a number of seconds, not text.
EncoderConfig productionEncoder() {
  EncoderConfig e;
  e.MessageKey = "msg";
  e.LevelKey = "level";
  e.TimeKey = "ts";
  e.NameKey = "logger";
  e.CallerKey = "caller";
  e.StacktraceKey = "stacktrace";
  return e;
}

Result<WriterPtr> openSink(const std::string& path) {
  if (path == "stdout") {
    return StandardOutput();
  }
  if (path == "stderr") {
    return StandardError();
  }
  return Fail(Errorf("no sink found for output path %q", path));
}

} // namespace

// An unset level matches none of the tests and ends as Info, the same default that
// Config::logLevel applies.
BackendLevel BackendLevelOf(const LogLevel& level) {
  if (level == LevelTrace || level == LevelDebug) {
    return BackendLevel::Debug;
  }
  if (level == LevelWarn) {
    return BackendLevel::Warn;
  }
  if (level == LevelError) {
    return BackendLevel::Error;
  }
  if (level == LevelFatal) {
    return BackendLevel::DPanic;
  }
  return BackendLevel::Info;
}

std::string_view BackendLevelName(BackendLevel level) {
  switch (level) {
  case BackendLevel::Debug:
    return "debug";
  case BackendLevel::Info:
    return "info";
  case BackendLevel::Warn:
    return "warn";
  case BackendLevel::Error:
    return "error";
  case BackendLevel::DPanic:
    return "dpanic";
  }
  return "info";
}

BackendConfig GetBackendConfig(Config& config) {
  BackendConfig s;
  s.Level = BackendLevelOf(config.LogLevel);
  s.Development = false;
  s.Sampling = SamplingConfig{100, 100};
  s.Encoding = "json";
  s.Encoder = config.isJSON() ? structuredEncoder() : productionEncoder();
  // This call may store a default into config, which is why the parameter is not const. A FILE
  // destination matches no branch and leaves OutputPaths empty: BuildBackend would then give a
  // backend that writes nothing, while buildLoggerSyncWriter ignores the paths.
  const Destination d = config.destination();
  if (d == DestinationStdout) {
    s.OutputPaths = {"stdout"};
  } else if (d == DestinationStderr) {
    s.OutputPaths = {"stderr"};
  } else if (d == DestinationMemory) {
    // openSink knows no such name, so BuildBackend fails on these settings; memory output has to
    // go through buildLoggerSyncWriter.
    s.OutputPaths = {"memory://"};
  }
  s.ErrorOutputPaths = {"stderr"};
  return s;
}

Backend::Backend(BackendLevel threshold, EncoderConfig encoder, std::vector<WriterPtr> sinks,
                 WriterPtr errorOutput, std::unique_ptr<Sampler> sampling)
    : threshold_(threshold), encoder_(std::move(encoder)), sinks_(std::move(sinks)),
      errorOutput_(std::move(errorOutput)), sampler_(std::move(sampling)) {}

void Backend::Write(BackendLevel level, std::string_view message,
                    const std::source_location* caller, const ojson& fields) {
  // Comes before the clock and the sampler, so a record that cannot be written costs neither a
  // clock reading nor a sampling count.
  if (!Enabled(level) || sinks_.empty()) {
    return;
  }
  // One reading serves the sampler, the record's time and a write-error report, so the three
  // agree.
  const TimePoint now = Now();
  // Runs outside mutex_, so the sampler has to cope by itself with several threads logging at
  // once.
  if (sampler_ && !sampler_->Check(static_cast<int>(level), message, now)) {
    return;
  }
  ojson entry = ojson::object();
  if (!encoder_.TimeKey.empty()) {
    if (encoder_.Time == EncoderConfig::TimeForm::RFC3339Nano) {
      entry[encoder_.TimeKey] = FormatRFC3339Nano(now);
    } else {
      // Fractional seconds since the epoch: 1500 ms after it gives 1.5.
      entry[encoder_.TimeKey] = std::chrono::duration<double>(now.time_since_epoch()).count();
    }
  }
  if (!encoder_.LevelKey.empty()) {
    entry[encoder_.LevelKey] = BackendLevelName(level);
  }
  if (!encoder_.CallerKey.empty() && caller != nullptr) {
    std::string c;
    if (AppendCaller(c, *caller)) {
      entry[encoder_.CallerKey] = std::move(c);
    }
  }
  if (!encoder_.MessageKey.empty()) {
    entry[encoder_.MessageKey] = message;
  }
  // Assignment goes by key, so a field named like an entry key, say "msg", replaces that value in
  // its old position and adds no second member.
  for (const auto& item : fields.items()) {
    entry[item.key()] = item.value();
  }
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw out of the logging call. The indent of -1 keeps the record on one line, with line
  // breaks inside strings escaped.
  std::string line = entry.dump(-1, ' ', false, ojson::error_handler_t::replace);
  line += encoder_.LineEnding;

  // Held across the whole loop, so records reach every sink in the same order.
  std::lock_guard lock(mutex_);
  for (const WriterPtr& sink : sinks_) {
    // A refusal does not end the loop: later sinks still get the record. The result of the
    // report's own write is ignored, so a broken error output cannot start a chain of reports.
    if (!sink->Write(line) && errorOutput_) {
      std::string report;
      AppendPlainTime(report, now);
      report += " write error: the log output refused a record\n";
      errorOutput_->Write(report);
    }
  }
}

ErrorPtr Backend::Sync() {
  std::lock_guard lock(mutex_);
  ErrorPtr first;
  for (const WriterPtr& sink : sinks_) {
    // Sync is called before first is looked at, so a failing sink does not keep the later ones
    // from being flushed.
    if (ErrorPtr err = sink->Sync(); err && !first) {
      first = err;
    }
  }
  return first;
}

Result<BackendPtr> BuildBackend(const BackendConfig& settings) {
  if (settings.Encoding != "json") {
    return Fail(Errorf("no encoder registered for name %q", settings.Encoding));
  }
  std::vector<WriterPtr> sinks;
  for (const std::string& path : settings.OutputPaths) {
    Result<WriterPtr> sink = openSink(path);
    if (!sink) {
      return Fail(sink.error());
    }
    sinks.push_back(*sink);
  }
  WriterPtr errorOutput;
  for (const std::string& path : settings.ErrorOutputPaths) {
    Result<WriterPtr> sink = openSink(path);
    if (!sink) {
      return Fail(sink.error());
    }
    // There is one error output, so with several paths the last wins, though each must still open.
    errorOutput = *sink;
  }
  std::unique_ptr<Sampler> sampler;
  if (settings.Sampling) {
    // The counts apply per one-second period.
    sampler = std::make_unique<Sampler>(std::chrono::seconds(1), settings.Sampling->Initial,
                                        settings.Sampling->Thereafter);
  }
  return std::make_shared<Backend>(settings.Level, settings.Encoder, std::move(sinks),
                                   std::move(errorOutput), std::move(sampler));
}

BackendPtr buildLoggerSyncWriter(WriterPtr writer, const BackendConfig& settings) {
  std::vector<WriterPtr> sinks;
  // A null writer is left out, since Write calls through each sink unchecked; the backend then
  // drops its records at the first test in Write.
  if (writer) {
    sinks.push_back(std::move(writer));
  }
  return std::make_shared<Backend>(settings.Level, settings.Encoder, std::move(sinks),
                                   StandardError(), nullptr);
}

BackendPtr NopBackend() {
  return std::make_shared<Backend>(BackendLevel::Info, EncoderConfig{}, std::vector<WriterPtr>{},
                                   nullptr, nullptr);
}

} // namespace qrp::log
