// The parts of a structured record (Event, Error, Host, Service, Resource, LogContent) and
// their two encodings: the structured form that JSON records carry (keys such as
// "CorrelationId", empty texts left out) and the JSON form of a text-format LogEvent (keys such
// as "CorrelationID"). Encoding never fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "log/clock.h"

namespace qrp::log {

struct Error {
  std::string ID{};
  std::string Message{};
  std::string Type{};
  std::string StackTrace{};
};

struct Event {
  TimePoint Date{};
  std::string Source{};
  std::string LogLevel{}; // "Type"
  std::string Message{};
  std::string ID{};
  std::string Description{};
  int64_t Duration = 0;
  std::shared_ptr<const qrp::log::Error> Error{};
  // Extra entries; in a structured record each is written inside the Event object.
  std::map<std::string, nlohmann::ordered_json> Data{};
  // A value that writes itself (its JSON form).
  std::optional<nlohmann::ordered_json> Audit{};
};

struct Host {
  std::string Name{};
};

struct Service {
  std::string Name{};
  std::string Version{};
  std::string Owner{};
  std::string BuildNumber{};
  std::string CommitSHA{};
  std::string BuildVersion{};
  std::string Environment{};
};

struct Resource {
  std::string ClientID{};
  std::string PartnerID{};
  std::string CorrelationID{};
  std::string RequestID{};
  std::string ClientAddress{};
  std::string UserID{};
  std::string CompanyID{};
  std::string SiteID{};
  std::string AgentID{};
  std::string EndpointID{};
};

struct LogContent {
  qrp::log::Event Event{};
  qrp::log::Resource Resource{};
};

// Structured forms, as JSON records carry them.
[[nodiscard]] nlohmann::ordered_json EncodeObject(const Event& event);
[[nodiscard]] nlohmann::ordered_json EncodeObject(const Error& error);
[[nodiscard]] nlohmann::ordered_json EncodeObject(const Host& host);
[[nodiscard]] nlohmann::ordered_json EncodeObject(const Service& service);
[[nodiscard]] nlohmann::ordered_json EncodeObject(const Resource& resource);

// The JSON form of a LogContent with the JSON keys (empty texts, a zero Duration and absent
// values left out; "Date", "Event" and "Resource" always written).
[[nodiscard]] nlohmann::ordered_json ToJSON(const LogContent& content);
// ToJSON as one compact line: invalid UTF-8 becomes U+FFFD, "<", ">", "&", U+2028 and U+2029
// are written as \u escapes. Falls back to the "%+v" form if the encoder gives up.
[[nodiscard]] std::string EncodeLogContent(const LogContent& content);

// The "%+v" form: field names and values in braces.
[[nodiscard]] std::string FormatValue(const LogContent& content, bool withFieldNames);

} // namespace qrp::log
