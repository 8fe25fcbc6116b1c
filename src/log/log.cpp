/*
 * Turns log calls into records along one of two paths chosen by the configuration: a text line
 * handed to the writer, or a JSON object of Event, Host, Service and Resource handed to the
 * backend. The level templates test the gate before calling emit, whereas LogEvent skips it.
 * Writer and backend are atomic pointers, loaded once per record, so logging takes no lock here
 * and the loaded object stays alive while it is used.
 */
#include "log/log.h"

#include "base/trim.h"
#include "log/caller.h"
#include "log/clock.h"
#include "log/entity.h"
#include "log/host.h"
#include "log/logger_impl.h"
#include "log/options.h"
#include "log/time_format.h"

namespace qrp::log {
namespace {

using ojson = nlohmann::ordered_json;

// The error code and the format make one format, so a percent sign in the code is a
// directive as well.
void appendMessage(std::string& out, std::string_view code, std::string_view format,
                   std::span<const FmtArg> args) {
  // Code "FilesError" with format "failed: %s" becomes "FilesError failed: %s" before the
  // arguments are filled in.
  if (code.empty()) {
    FormatTo(out, format, args);
    return;
  }
  std::string joined;
  joined.reserve(code.size() + 1 + format.size());
  joined.append(code);
  joined += ' ';
  joined.append(format);
  FormatTo(out, joined, args);
}

void writeJSON(const LogImpl& impl, BackendLevel level, const Event& event,
               const Resource& resource, const std::source_location& where) {
  const BackendPtr backend = impl.backend.load();
  // emit has already made this test, but LogEvent relies on it being made here.
  if (!backend || !backend->Enabled(level)) {
    return;
  }
  ojson fields = ojson::object();
  fields["Event"] = EncodeObject(event);
  fields["Host"] = EncodeObject(impl.host);
  fields["Service"] = EncodeObject(impl.service);
  fields["Resource"] = EncodeObject(resource);
  // The message argument is empty because the text travels inside the Event object.
  backend->Write(level, "", &where, fields);
}

} // namespace

Log::Log(std::shared_ptr<LogImpl> impl) : impl_(std::move(impl)) {
  RefreshGate();
}
Log::~Log() = default;

void Log::RefreshGate() {
  // Relaxed order is enough because the gate guards no other data; another thread may apply the
  // old level for a moment after a change.
  gate_.store(impl_->config.logLevel().Order(), std::memory_order_relaxed);
}

LogLevel Log::GetLogLevel() const {
  return impl_->config.logLevel();
}

Config Log::CurrentConfig() const {
  return impl_->config;
}

WriterPtr Log::GetWriter() const {
  return impl_->writer.load();
}

void Log::SetWriter(WriterPtr writer) {
  // The mutex only keeps replacements apart, here and in setOutput. Threads that are writing
  // records do not wait for it.
  std::lock_guard lock(impl_->mutex);
  if (WriterPtr old = impl_->writer.load()) {
    old->Close();
  }
  impl_->writer.store(std::make_shared<NopCloser>(std::move(writer)));
}

ErrorPtr Log::Sync() {
  const BackendPtr backend = impl_->backend.load();
  return backend ? backend->Sync() : nullptr;
}

LogPtr Log::With(std::span<const OptionPtr> options) const {
  // LogImpl holds a mutex and atomics and cannot be copied whole, so each field is carried over by
  // hand; a field added to LogImpl needs a line here as well.
  auto next = std::make_shared<LogImpl>();
  next->writer.store(impl_->writer.load());
  next->config = impl_->config;
  next->hostName = impl_->hostName;
  next->host = impl_->host;
  next->service = impl_->service;
  next->backend.store(impl_->backend.load());
  next->data = impl_->data;
  next->ctx = impl_->ctx;
  // Options run before the Log is constructed, so its constructor sets the gate from the level
  // they leave behind. Null options are skipped.
  for (const OptionPtr& option : options) {
    if (option) {
      option->apply(*next);
    }
  }
  return std::make_shared<Log>(std::move(next));
}

void Log::emitText(std::string_view levelColumn, std::string_view txn, const Format& f,
                   std::string_view code, std::span<const FmtArg> args) {
  const LogImpl& impl = *impl_;
  std::string line;
  line.reserve(192 + f.text.size());
  AppendTextTime(line, Now());
  line += ' ';
  line += impl.hostName;
  line += ' ';
  if (impl.config.ServiceName.empty()) {
    line += ProcessName();
  } else {
    line += impl.config.ServiceName;
  }
  line += ' ';
  line += txn;
  line += ' ';
  AppendSource(line, f.where);
  line += ' ';
  line += levelColumn;
  line += ' ';
  appendMessage(line, code, f.text, args);
  // The line already holds the column separators, so back() is valid even for an empty message. A
  // message that ends in a newline gets no second one.
  if (line.back() != '\n') {
    line += '\n';
  }
  if (const WriterPtr writer = impl.writer.load()) {
    writer->Write(line);
  }
}

void Log::emit(const LogLevel& level, std::string_view txn, const RequestContext* ctx,
               std::string_view code, int depth, const Format& f,
               std::initializer_list<FmtArg> args) {
  (void)depth; // positions come from the Format (see the file comment of log.h)
  const std::span<const FmtArg> argList(args.begin(), args.size());
  const LogImpl& impl = *impl_;
  if (!impl.config.isJSON()) {
    emitText(level.Name(), txn, f, code, argList);
    return;
  }
  const BackendLevel backendLevel = BackendLevelOf(level);
  const BackendPtr backend = impl.backend.load();
  // Testing before the Event is built spares the formatting of a record the backend would drop.
  if (!backend || !backend->Enabled(backendLevel)) {
    return;
  }
  Event event;
  event.Date = Now();
  // Level names are blank-filled to six characters, so "INFO  " is stored as "INFO".
  event.LogLevel = TrimSpace(level.Name());
  appendMessage(event.Message, code, f.text, argList);
  if (impl.data) {
    event.Data.emplace(impl.data->key, impl.data->data);
  }
  // The context passed with the call wins over the logger's own; with neither, the pointer is null
  // and txn is the only identifier supplied.
  const RequestContext* source = ctx != nullptr ? ctx : (impl.ctx ? &*impl.ctx : nullptr);
  writeJSON(impl, backendLevel, event, getResourceFromContext(source, txn), f.where);
}

void Log::LogEvent(const RequestContext& c, const Event& event, std::source_location where) {
  const LogImpl& impl = *impl_;
  const Resource resource = getResourceFromContext(&c, "");
  if (impl.config.isJSON()) {
    // The caller's event is const, so a copy receives the current time and the trimmed level. The
    // text path below encodes the event with its own Date, and the line gets the current time
    // separately.
    Event stamped = event;
    stamped.Date = Now();
    stamped.LogLevel = TrimSpace(event.LogLevel);
    // The backend level is Info whatever LogLevel the event names.
    writeJSON(impl, BackendLevel::Info, stamped, resource, where);
    return;
  }
  const std::string message = EncodeLogContent(LogContent{event, resource});
  const FmtArg arg(message);
  // The encoded event goes in as an argument of "%s", so percent signs inside it are not read as
  // directives.
  emitText(event.LogLevel, "", Format("%s", where), "", std::span<const FmtArg>(&arg, 1));
}

} // namespace qrp::log
