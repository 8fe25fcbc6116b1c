#include "log/config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "log/host.h"
#include "log/path_text.h"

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
  const std::string loggerName = name();
  const std::string process = ProcessName();
  std::string base = process;
  if (loggerName != process) {
    base += '-';
    std::remove_copy(loggerName.begin(), loggerName.end(), std::back_inserter(base), ' ');
  }
  base += ".log";
  FileName = PathToUTF8((PathFromUTF8(InvocationPath()) / PathFromUTF8(base)).lexically_normal());
  return FileName;
}

int64_t Config::maxSize() {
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
    Filler = "-";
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
  return LogLevel.IsSet() ? LogLevel : LevelInfo;
}

namespace {

using json = nlohmann::json;

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const json* findKey(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) {
    return &*it;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (sameIgnoringCase(it.key(), key)) {
      return &*it;
    }
  }
  return nullptr;
}

ErrorPtr typeError(const json& value, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field Config.%s of type %s", value.type_name(), key,
                want);
}

ErrorPtr readText(const json& obj, std::string_view key, std::string& field) {
  const json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) {
    return nullptr;
  }
  if (!v->is_string()) {
    return typeError(*v, key, "string");
  }
  field = v->get<std::string>();
  return nullptr;
}

template <class T> ErrorPtr readInt(const json& obj, std::string_view key, T& field) {
  const json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) {
    return nullptr;
  }
  if (!v->is_number_integer()) {
    return typeError(*v, key, "int");
  }
  field = v->get<T>();
  return nullptr;
}

} // namespace

Result<Config> ConfigFromJSON(std::string_view text) {
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    return Fail(NewError("json: the log configuration is not valid JSON"));
  }
  if (!doc.is_object()) {
    return Fail(typeError(doc, "", "object"));
  }
  Config c;
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &c.Name},
      {"filename", &c.FileName},
      {"servicename", &c.ServiceName},
      {"serviceversion", &c.ServiceVersion},
      {"serviceowner", &c.ServiceOwner},
      {"commitid", &c.CommitSHA},
      {"buildnumber", &c.BuildNumber},
      {"buildversion", &c.BuildVersion},
      {"environment", &c.CurrentEnvironment},
      {"filler", &c.Filler},
      {"format", &c.LogFormat},
  };
  for (const auto& [key, field] : texts) {
    if (ErrorPtr err = readText(doc, key, *field)) {
      return Fail(err);
    }
  }
  const std::pair<const char*, int64_t*> ints[] = {
      {"maxsize", &c.MaxSize}, {"maxage", &c.MaxAge}, {"maxbackups", &c.MaxBackups}};
  for (const auto& [key, field] : ints) {
    if (ErrorPtr err = readInt(doc, key, *field)) {
      return Fail(err);
    }
  }
  if (ErrorPtr err = readInt(doc, "RelativeCallDepth", c.RelativeCallDepth)) {
    return Fail(err);
  }
  // Levels and destinations decode from their raw token and never fail.
  if (const json* v = findKey(doc, "logLevel"); v != nullptr) {
    c.LogLevel = LogLevelFromJSON(v->dump());
  }
  if (const json* v = findKey(doc, "destination"); v != nullptr) {
    c.Destination = DestinationFromJSON(v->dump());
  }
  return c;
}

} // namespace qrp::log
