/*
 * Fills in logger settings on demand. ConfigFromJSON copies just what the text holds and applies
 * no defaults; the getters do that when first called, mostly by writing the default into the
 * field. Reading the raw field before its getter has run can therefore still show an empty or zero
 * value. The getters take no lock, so a Config shared between threads needs outside protection.
 */
#include "log/config.h"
#include "base/fs_path.h"

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "log/host.h"

namespace qrp::log {

std::string Config::name() {
  if (Name.empty()) {
    Name = ProcessName();
  }
  return Name;
}

std::string Config::fileName() {
  if (!FileName.empty()) {
    return FileName;
  }
  // Calls name() and not the field, so an empty Name is stored as the process name here and adds
  // no suffix.
  const std::string loggerName = name();
  const std::string process = ProcessName();
  std::string base = process;
  if (loggerName != process) {
    base += '-';
    // Removes spaces only, not tabs or path characters. With process "agent" and Name "My Log" the
    // file is "agent-MyLog.log".
    std::remove_copy(loggerName.begin(), loggerName.end(), std::back_inserter(base), ' ');
  }
  base += ".log";
  // Normalising is purely lexical: "." and ".." are folded without touching the disk, and the file
  // need not exist.
  FileName = PathToUtf8((PathFromUtf8(InvocationPath()) / PathFromUtf8(base)).lexically_normal());
  return FileName;
}

int64_t Config::maxSize() {
  // Negative sizes count as unset just like 0, so no value means "unlimited" here.
  if (MaxSize < 1) {
    MaxSize = 20;
  }
  return MaxSize;
}

int64_t Config::maxAge() {
  if (MaxAge < 1) {
    MaxAge = 30;
  }
  return MaxAge;
}

int64_t Config::maxBackups() {
  if (MaxBackups < 1) {
    MaxBackups = 5;
  }
  return MaxBackups;
}

std::string Config::filler() {
  if (Filler.empty()) {
    Filler = '-';
  }
  return Filler;
}

std::string Config::serviceName() {
  if (ServiceName.empty()) {
    ServiceName = ProcessName();
  }
  return ServiceName;
}

Destination Config::destination() {
  if (!Destination.IsValid()) {
    Destination = DestinationFile;
  }
  return Destination;
}

void Config::setLogFormat() {
  if (LogFormat.empty()) {
    LogFormat = FormatText;
  }
}

LogLevel Config::logLevel() const {
  // Not written back, so the record still shows that no level was chosen.
  return LogLevel.IsSet() ? LogLevel : LevelInfo;
}

Result<Config> ConfigFromJSON(std::string_view text) {
  Result<nlohmann::json> doc = ParseFirstJSONValue(text);
  if (!doc) {
    return Fail(doc.error());
  }
  Config c;
  JsonFieldReader r(*doc, "Config");
  if (!r.IsObject()) {
    return Fail(NewError("json: the log configuration is not a JSON object"));
  }
  r.Text("name", c.Name);
  r.Text("filename", c.FileName);
  r.Int("maxsize", c.MaxSize);
  r.Int("maxage", c.MaxAge);
  r.Int("maxbackups", c.MaxBackups);
  r.Text("servicename", c.ServiceName);
  r.Text("serviceversion", c.ServiceVersion);
  r.Text("serviceowner", c.ServiceOwner);
  r.Text("commitid", c.CommitSHA);
  r.Text("buildnumber", c.BuildNumber);
  r.Text("buildversion", c.BuildVersion);
  r.Text("environment", c.CurrentEnvironment);
  r.Text("filler", c.Filler);
  r.Text("format", c.LogFormat);
  r.Int("RelativeCallDepth", c.RelativeCallDepth);
  // Levels and destinations decode from their raw token and never fail.
  r.Raw("logLevel", [&](const nlohmann::json& v) { c.LogLevel = LogLevelFromJSON(v.dump()); });
  // dump() gives the value back as JSON text, so a string reaches the decoder with its quotes:
  // STDOUT arrives as eight characters.
  r.Raw("destination",
        [&](const nlohmann::json& v) { c.Destination = DestinationFromJSON(v.dump()); });
  // The reader is asked once, after all the fields; on an error the partly filled c is dropped.
  if (ErrorPtr err = r.Err()) {
    return Fail(err);
  }
  return c;
}

} // namespace qrp::log
