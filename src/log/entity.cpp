/*
 * Renders log entities in three shapes: JSON with Data nested (ToJSON), JSON with Data merged into
 * the event (EncodeObject), and brace text (FormatValue). Both JSON shapes leave out empty texts
 * and zero durations, while the brace text writes its fields even when empty. The objects keep
 * insertion order, so the order of statements is the order of keys in the record. EncodeLogContent
 * goes through ToJSON and turns to FormatValue when encoding fails.
 */
#include "log/entity.h"

#include "base/json.h"
#include "base/time_text.h"
#include "log/time_format.h"

namespace qrp::log {
namespace {

using ojson = nlohmann::ordered_json;

// An absent key is thus the sign of an empty value; no record holds "" for these texts.
void putText(ojson& obj, const char* key, const std::string& value) {
  if (!value.empty()) {
    obj[key] = value;
  }
}

std::string rfc3339(TimePoint t) {
  return FormatRFC3339Nano(t);
}

// The JSON-key forms ("Id", "CorrelationID", a nested "Data"), as a text-format LogEvent
// writes them; the structured forms with their own keys follow below.
ojson errorJSON(const Error& e) {
  ojson obj = ojson::object();
  putText(obj, "Id", e.ID);
  putText(obj, "Message", e.Message);
  putText(obj, "Type", e.Type);
  putText(obj, "StackTrace", e.StackTrace);
  return obj;
}

ojson eventJSON(const Event& e) {
  ojson obj = ojson::object();
  // Assigned directly, not through putText, so the date is present in every event.
  obj["Date"] = rfc3339(e.Date);
  putText(obj, "Source", e.Source);
  putText(obj, "Type", e.LogLevel);
  putText(obj, "Message", e.Message);
  putText(obj, "Id", e.ID);
  putText(obj, "Description", e.Description);
  // A duration measured as 0 looks the same in the record as one never set.
  if (e.Duration != 0) {
    obj["Duration"] = e.Duration;
  }
  if (e.Error) {
    obj["Error"] = errorJSON(*e.Error);
  }
  if (!e.Data.empty()) {
    // A nested object keeps caller-chosen keys apart from the event's own: a Data key "Message"
    // cannot touch the event's Message here, unlike in EncodeObject.
    ojson data = ojson::object();
    for (const auto& [key, value] : e.Data) {
      data[key] = value;
    }
    obj["Data"] = std::move(data);
  }
  if (e.Audit) {
    obj["Audit"] = *e.Audit;
  }
  return obj;
}

ojson resourceJSON(const Resource& r) {
  ojson obj = ojson::object();
  putText(obj, "ClientID", r.ClientID);
  putText(obj, "PartnerID", r.PartnerID);
  putText(obj, "CorrelationID", r.CorrelationID);
  putText(obj, "RequestID", r.RequestID);
  putText(obj, "ClientAddress", r.ClientAddress);
  putText(obj, "UserID", r.UserID);
  putText(obj, "CompanyID", r.CompanyID);
  putText(obj, "SiteID", r.SiteID);
  putText(obj, "AgentID", r.AgentID);
  putText(obj, "EndpointID", r.EndpointID);
  return obj;
}

// Nothing is quoted or escaped, so a value with spaces or colons cannot be split back reliably;
// the text is for reading, not parsing.
void plusField(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += ':';
  out += value;
}

// Invalid UTF-8 is replaced, not thrown on, which matters because FormatValue is the fallback when
// encoding has already failed.
std::string dumpValue(const ojson& v) {
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

} // namespace

// The identifier is keyed "ID" here but "Id" in errorJSON; the two spellings belong to different
// record formats and should not be merged.
ojson EncodeObject(const Error& e) {
  ojson obj = ojson::object();
  putText(obj, "ID", e.ID);
  putText(obj, "Message", e.Message);
  putText(obj, "Type", e.Type);
  putText(obj, "StackTrace", e.StackTrace);
  return obj;
}

ojson EncodeObject(const Event& e) {
  ojson obj = ojson::object();
  obj["Date"] = rfc3339(e.Date);
  putText(obj, "Source", e.Source);
  putText(obj, "Type", e.LogLevel);
  putText(obj, "Message", e.Message);
  putText(obj, "Id", e.ID);
  putText(obj, "Description", e.Description);
  if (e.Duration != 0) {
    obj["Duration"] = e.Duration;
  }
  if (e.Error) {
    obj["Error"] = EncodeObject(*e.Error);
  }
  // Data lands beside the event's own keys and is written after them, so a Data key "Source"
  // replaces the event's Source in place. Audit is written later still, so a set Audit wins over a
  // Data key of that name.
  for (const auto& [key, value] : e.Data) {
    obj[key] = value;
  }
  if (e.Audit) {
    obj["Audit"] = *e.Audit;
  }
  return obj;
}

ojson EncodeObject(const Host& h) {
  ojson obj = ojson::object();
  putText(obj, "HostName", h.Name);
  return obj;
}

ojson EncodeObject(const Service& s) {
  ojson obj = ojson::object();
  putText(obj, "Name", s.Name);
  putText(obj, "Version", s.Version);
  putText(obj, "Owner", s.Owner);
  putText(obj, "BuildNumber", s.BuildNumber);
  putText(obj, "CommitId", s.CommitSHA);
  putText(obj, "BuildVersion", s.BuildVersion);
  putText(obj, "Environment", s.Environment);
  return obj;
}

// Keys end in "Id" where resourceJSON has "ID", and RequestId comes near the end instead of
// fourth, so the two lists cannot share one helper as they stand.
ojson EncodeObject(const Resource& r) {
  ojson obj = ojson::object();
  putText(obj, "ClientId", r.ClientID);
  putText(obj, "PartnerId", r.PartnerID);
  putText(obj, "CorrelationId", r.CorrelationID);
  putText(obj, "UserId", r.UserID);
  putText(obj, "CompanyId", r.CompanyID);
  putText(obj, "SiteId", r.SiteID);
  putText(obj, "AgentId", r.AgentID);
  putText(obj, "EndpointId", r.EndpointID);
  putText(obj, "RequestId", r.RequestID);
  putText(obj, "ClientAddress", r.ClientAddress);
  return obj;
}

// Both parts are always present: a Resource with no identifiers gives "Resource":{} and not a
// missing key.
ojson ToJSON(const LogContent& content) {
  ojson obj = ojson::object();
  obj["Event"] = eventJSON(content.Event);
  obj["Resource"] = resourceJSON(content.Resource);
  return obj;
}

std::string EncodeLogContent(const LogContent& content) {
  std::string text = DumpJSONForWeb(ToJSON(content));
  // The encoder gives "null" only when it could not encode the object.
  if (text == "null") {
    // This result is brace text, not JSON, so a reader of the lines has to expect one that does
    // not parse.
    return FormatValue(content, true);
  }
  return text;
}

std::string FormatValue(const LogContent& content, bool withFieldNames) {
  (void)withFieldNames; // the record is always written with its field names
  const Event& e = content.Event;
  const Resource& r = content.Resource;
  // An event with just the message "hi" reads, after its date, "Source: LogLevel: Message:hi ID:
  // Description: Duration:0 Error:<nil> Data:map[] Audit:<nil>".
  std::string out = "{Event:{Date:";
  AppendPlainTime(out, e.Date);
  out += ' ';
  plusField(out, "Source", e.Source);
  out += ' ';
  plusField(out, "LogLevel", e.LogLevel);
  out += ' ';
  plusField(out, "Message", e.Message);
  out += ' ';
  plusField(out, "ID", e.ID);
  out += ' ';
  plusField(out, "Description", e.Description);
  out += ' ';
  plusField(out, "Duration", std::to_string(e.Duration));
  out += " Error:";
  if (e.Error) {
    // The "&{" marks an error that is present, even if its four texts are all empty; an absent one
    // gives "<nil>".
    out += "&{";
    plusField(out, "ID", e.Error->ID);
    out += ' ';
    plusField(out, "Message", e.Error->Message);
    out += ' ';
    plusField(out, "Type", e.Error->Type);
    out += ' ';
    plusField(out, "StackTrace", e.Error->StackTrace);
    out += '}';
  } else {
    out += "<nil>";
  }
  out += " Data:map[";
  // Puts the blank between entries and not after the last. Values are dumped as JSON, so strings
  // keep their quotes while keys have none: a=1 and b="x" give map[a:1 b:"x"].
  bool first = true;
  for (const auto& [key, value] : e.Data) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += key;
    out += ':';
    out += dumpValue(value);
  }
  out += "] Audit:";
  out += e.Audit ? dumpValue(*e.Audit) : std::string("<nil>");
  // Closes the event before the resource opens; the final "}}" then closes the resource and the
  // whole.
  out += "} Resource:{";
  plusField(out, "ClientID", r.ClientID);
  out += ' ';
  plusField(out, "PartnerID", r.PartnerID);
  out += ' ';
  plusField(out, "CorrelationID", r.CorrelationID);
  out += ' ';
  plusField(out, "RequestID", r.RequestID);
  out += ' ';
  plusField(out, "ClientAddress", r.ClientAddress);
  out += ' ';
  plusField(out, "UserID", r.UserID);
  out += ' ';
  plusField(out, "CompanyID", r.CompanyID);
  out += ' ';
  plusField(out, "SiteID", r.SiteID);
  out += ' ';
  plusField(out, "AgentID", r.AgentID);
  out += ' ';
  plusField(out, "EndpointID", r.EndpointID);
  out += "}}";
  return out;
}

} // namespace qrp::log
