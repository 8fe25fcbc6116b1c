// The logging interface every component uses.
//
//   log::PluginLog().Info(CurrentTransaction(), "Starting %s", "RPA-PLUGIN");
//   log::PluginLog().Error(txn, "FilesError", "failed: %s", err);
//
// A call below the configured level returns after one comparison, before any formatting.
// Formats must be literals: a text logged as the message goes through "%s". The source column
// of a record is the line that made the call: the position is taken where the Format is
// made, so the extra depth of the *WithLevel calls and RelativeCallDepth are accepted but do
// not move it up the caller's stack.
//
// Text records are built in one buffer and written with one Write call; JSON records go
// through the structured backend (backend.h). Logging never fails and never ends the process:
// a record that cannot be written is lost. Loggers are made and found through registry.h.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "log/context.h"
#include "log/level.h"
#include "log/writer.h"

namespace qrp::log {

// A literal format together with the position of the call that passed it.
struct Format {
  // NOLINTNEXTLINE(google-explicit-constructor): implicit so that call sites read naturally.
  Format(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

struct Event;
struct Config;
class LogImpl;
class Log;
class Option;
using LogPtr = std::shared_ptr<Log>;
using OptionPtr = std::shared_ptr<const Option>;

class Log {
public:
  explicit Log(std::shared_ptr<LogImpl> impl);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  template <class... A> void Trace(std::string_view txn, Format f, const A&... a) {
    if (Passes(LevelTrace))
      emit(LevelTrace, txn, nullptr, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A> void Debug(std::string_view txn, Format f, const A&... a) {
    if (Passes(LevelDebug))
      emit(LevelDebug, txn, nullptr, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A> void Info(std::string_view txn, Format f, const A&... a) {
    if (Passes(LevelInfo))
      emit(LevelInfo, txn, nullptr, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A> void Warn(std::string_view txn, Format f, const A&... a) {
    if (Passes(LevelWarn))
      emit(LevelWarn, txn, nullptr, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A>
  void Error(std::string_view txn, std::string_view code, Format f, const A&... a) {
    if (Passes(LevelError))
      emit(LevelError, txn, nullptr, code, 0, f, {FmtArg(a)...});
  }
  template <class... A>
  void Fatal(std::string_view txn, std::string_view code, Format f, const A&... a) {
    if (Passes(LevelFatal))
      emit(LevelFatal, txn, nullptr, code, 0, f, {FmtArg(a)...});
  }

  template <class... A> void TraceC(const RequestContext& c, Format f, const A&... a) {
    if (Passes(LevelTrace))
      emit(LevelTrace, {}, &c, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A> void DebugC(const RequestContext& c, Format f, const A&... a) {
    if (Passes(LevelDebug))
      emit(LevelDebug, {}, &c, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A> void InfoC(const RequestContext& c, Format f, const A&... a) {
    if (Passes(LevelInfo))
      emit(LevelInfo, {}, &c, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A> void WarnC(const RequestContext& c, Format f, const A&... a) {
    if (Passes(LevelWarn))
      emit(LevelWarn, {}, &c, {}, 0, f, {FmtArg(a)...});
  }
  template <class... A>
  void ErrorC(const RequestContext& c, std::string_view code, Format f, const A&... a) {
    if (Passes(LevelError))
      emit(LevelError, {}, &c, code, 0, f, {FmtArg(a)...});
  }
  template <class... A>
  void FatalC(const RequestContext& c, std::string_view code, Format f, const A&... a) {
    if (Passes(LevelFatal))
      emit(LevelFatal, {}, &c, code, 0, f, {FmtArg(a)...});
  }

  template <class... A>
  void TraceWithLevel(std::string_view txn, int depth, Format f, const A&... a) {
    if (Passes(LevelTrace))
      emit(LevelTrace, txn, nullptr, {}, depth, f, {FmtArg(a)...});
  }
  template <class... A>
  void DebugWithLevel(std::string_view txn, int depth, Format f, const A&... a) {
    if (Passes(LevelDebug))
      emit(LevelDebug, txn, nullptr, {}, depth, f, {FmtArg(a)...});
  }
  template <class... A>
  void InfoWithLevel(std::string_view txn, int depth, Format f, const A&... a) {
    if (Passes(LevelInfo))
      emit(LevelInfo, txn, nullptr, {}, depth, f, {FmtArg(a)...});
  }
  template <class... A>
  void WarnWithLevel(std::string_view txn, int depth, Format f, const A&... a) {
    if (Passes(LevelWarn))
      emit(LevelWarn, txn, nullptr, {}, depth, f, {FmtArg(a)...});
  }
  template <class... A>
  void ErrorWithLevel(std::string_view txn, int depth, std::string_view code, Format f,
                      const A&... a) {
    if (Passes(LevelError))
      emit(LevelError, txn, nullptr, code, depth, f, {FmtArg(a)...});
  }
  template <class... A>
  void FatalWithLevel(std::string_view txn, int depth, std::string_view code, Format f,
                      const A&... a) {
    if (Passes(LevelFatal))
      emit(LevelFatal, txn, nullptr, code, depth, f, {FmtArg(a)...});
  }

  // True when a call at `level` writes: the configured order (INFO's when unset) is at least
  // the level's order.
  [[nodiscard]] bool Passes(const LogLevel& level) const {
    return gate_.load(std::memory_order_relaxed) >= level.Order();
  }

  // Writes a caller-built event, whatever the configured level (for JSON records only the
  // backend threshold applies). Text records carry its JSON form as the message.
  void LogEvent(const RequestContext& c, const Event& event,
                std::source_location where = std::source_location::current());
  [[nodiscard]] LogLevel GetLogLevel() const;
  [[nodiscard]] WriterPtr GetWriter() const;
  void SetWriter(WriterPtr writer);
  [[nodiscard]] ErrorPtr Sync();

  // A new, unregistered logger that shares this one's writer and backend, with its own copy of
  // the configuration; the options are applied to it in order.
  [[nodiscard]] LogPtr With(std::span<const OptionPtr> options) const;
  template <class... O> [[nodiscard]] LogPtr With(O... options) const {
    const OptionPtr list[] = {OptionPtr(std::move(options))..., nullptr};
    return With(std::span<const OptionPtr>(list, sizeof...(O)));
  }

  // A copy of the logger's configuration as it stands (defaults applied so far included).
  [[nodiscard]] Config CurrentConfig() const;
  [[nodiscard]] LogImpl& Impl() const { return *impl_; }
  // Keeps the level gate in step with the configuration; called by the library on changes.
  void RefreshGate();

private:
  void emit(const LogLevel& level, std::string_view txn, const RequestContext* ctx,
            std::string_view code, int depth, const Format& f, std::initializer_list<FmtArg> args);

  void emitText(std::string_view levelColumn, std::string_view txn, const Format& f,
                std::string_view code, std::span<const FmtArg> args);

  std::shared_ptr<LogImpl> impl_;
  std::atomic<int> gate_{40};
};

// The plugin-wide logger. Until the plugin sets it up it is a logger that writes nowhere.
[[nodiscard]] Log& PluginLog();
// Installs the plugin-wide logger (nullptr restores the one that writes nowhere). Loggers once
// installed stay alive until the process ends, so a reference from PluginLog() never dangles.
void SetPluginLog(LogPtr log);
// The installed plugin-wide logger as a handle, e.g. to restore it later.
[[nodiscard]] LogPtr PluginLogHandle();

} // namespace qrp::log
