// Minimal text-record logger; the full library (registry, JSON records, rotation) grows here.
#include "log/log.h"

#include "log/logger_impl.h"
#include "log/options.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qrp::log {


namespace {

class FdWriter final : public Writer {
public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

private:
  int fd_;
};

class DiscardWriter final : public Writer {
public:
  bool Write(std::string_view) override { return true; }
};

void appendPadded(std::string& out, unsigned value, int width) {
  char buf[12];
  int i = width;
  while (i-- > 0) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendTime(std::string& out) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto days = floor<std::chrono::days>(now);
  const year_month_day ymd{days};
  const hh_mm_ss hms{duration_cast<microseconds>(now - days)};
  appendPadded(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out += '/';
  appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '/';
  appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out += ' ';
  appendPadded(out, static_cast<unsigned>(hms.hours().count()), 2);
  out += ':';
  appendPadded(out, static_cast<unsigned>(hms.minutes().count()), 2);
  out += ':';
  appendPadded(out, static_cast<unsigned>(hms.seconds().count()), 2);
  out += '.';
  appendPadded(out, static_cast<unsigned>(hms.subseconds().count()), 6);
}

void appendSource(std::string& out, const std::source_location& where) {
  std::string_view path = where.file_name();
  if (path.empty()) {
    out += "????:0:";
    return;
  }
  size_t cut = std::string_view::npos;
  int seen = 0;
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++seen == 2) {
      cut = i;
      break;
    }
  }
  out.append(cut == std::string_view::npos ? path : path.substr(cut + 1));
  out += ':';
  out += std::to_string(where.line());
  out += ':';
}

} // namespace

Log::Log(std::shared_ptr<LogImpl> impl) : impl_(std::move(impl)) { RefreshGate(); }
Log::~Log() = default;

void Log::RefreshGate() {
  const LogLevel level = impl_->level.IsSet() ? impl_->level : LevelInfo;
  gate_.store(level.Order(), std::memory_order_relaxed);
}

LogLevel Log::GetLogLevel() const { return impl_->level.IsSet() ? impl_->level : LevelInfo; }

WriterPtr Log::GetWriter() const { return impl_->writer; }

void Log::SetWriter(WriterPtr writer) {
  std::lock_guard lock(impl_->mutex);
  impl_->writer = std::move(writer);
}

ErrorPtr Log::Sync() { return nullptr; }

void Log::LogEvent(const Context&, const Event&) {}

LogPtr Log::With(std::span<const OptionPtr> options) const {
  auto impl = std::make_shared<LogImpl>();
  impl->writer = impl_->writer;
  impl->level = impl_->level;
  impl->hostName = impl_->hostName;
  impl->serviceName = impl_->serviceName;
  for (const OptionPtr& o : options) {
    if (o) {
      o->apply(*impl);
    }
  }
  return std::make_shared<Log>(impl);
}

void Log::emit(const LogLevel& level, std::string_view txn, const Context*, std::string_view code,
               int, const Format& f, std::initializer_list<FmtArg> args) {
  std::string line;
  line.reserve(160);
  appendTime(line);
  line += ' ';
  line += impl_->hostName;
  line += ' ';
  line += impl_->serviceName;
  line += ' ';
  line += txn;
  line += ' ';
  appendSource(line, f.where);
  line += ' ';
  line += level.Name();
  line += ' ';
  if (code.empty()) {
    FormatTo(line, f.text, std::span<const FmtArg>(args.begin(), args.size()));
  } else {
    std::string joined(code);
    joined += ' ';
    joined += f.text;
    FormatTo(line, joined, std::span<const FmtArg>(args.begin(), args.size()));
  }
  if (line.back() != '\n') {
    line += '\n';
  }
  WriterPtr writer = impl_->writer;
  if (writer) {
    writer->Write(line);
  }
}

namespace {

LogPtr& pluginLogSlot() {
  static LogPtr slot = [] {
    auto impl = std::make_shared<LogImpl>();
    impl->writer = std::make_shared<DiscardWriter>();
    return std::make_shared<Log>(impl);
  }();
  return slot;
}

} // namespace

Log& PluginLog() { return *pluginLogSlot(); }
void SetPluginLog(LogPtr log) { pluginLogSlot() = std::move(log); }
LogPtr PluginLogHandle() { return pluginLogSlot(); }

} // namespace qrp::log
