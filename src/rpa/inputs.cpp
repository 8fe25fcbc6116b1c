// Re-encoding of the bot's inputs. The object is read generically, the way the bots' own
// tooling reads it: keys end up in ascending byte order at every level, the last of duplicate
// keys wins, and every number becomes a double (integers beyond 2^53 lose precision).
#include "rpa/inputs.h"

#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"

namespace qrp::rpa {
namespace {

constexpr std::string_view kCode = "CondaExecutionError";

// Shortest round-trip digits, in fixed notation, or in exponent notation below 1e-6 and from
// 1e21 up; a negative exponent keeps a single digit ("1e-7").
std::string formatNumber(double v) {
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  // Take the shortest digits and place the decimal point ourselves, padding with zeros: the
  // fixed form of to_chars would print the exact binary value of large integers instead.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out;
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1; // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string quote(const std::string& s) {
  return DumpJSONForWeb(nlohmann::json(s));
}

// Fails only on a number that is not finite (a literal beyond the double range).
ErrorPtr writeGeneric(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
  case nlohmann::json::value_t::object: {
    // nlohmann::json keeps object keys in a std::map: ascending byte order already.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      out += quote(key);
      out.push_back(':');
      if (auto err = writeGeneric(item, out)) {
        return err;
      }
    }
    out.push_back('}');
    return nullptr;
  }
  case nlohmann::json::value_t::array: {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      if (auto err = writeGeneric(item, out)) {
        return err;
      }
    }
    out.push_back(']');
    return nullptr;
  }
  case nlohmann::json::value_t::string:
    out += quote(v.get_ref<const std::string&>());
    return nullptr;
  case nlohmann::json::value_t::boolean:
    out += v.get<bool>() ? "true" : "false";
    return nullptr;
  case nlohmann::json::value_t::number_integer:
  case nlohmann::json::value_t::number_unsigned:
  case nlohmann::json::value_t::number_float: {
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
      return NewError("json: number out of range for a double");
    }
    out += formatNumber(d);
    return nullptr;
  }
  default:
    out += "null";
    return nullptr;
  }
}

} // namespace

Result<std::string> updateInputs(std::string_view inputs, std::string_view publicKeyPem,
                                 std::string_view outputDir) {
  nlohmann::json object = nlohmann::json::object();
  if (!inputs.empty()) {
    auto raw = Base64Decode(inputs);
    if (!raw) {
      return Fail(NewServiceError(std::string(kCode), "failed to decode base64", raw.error()));
    }
    auto decoded = ParseJSON(*raw);
    if (!decoded) {
      return Fail(
          NewServiceError(std::string(kCode), "failed to unmarshal task input", decoded.error()));
    }
    nlohmann::json& parsed = *decoded;
    if (parsed.is_object()) {
      object = std::move(parsed);
    } else if (!parsed.is_null()) {
      // null is read as "no inputs"; anything else but an object is refused.
      return Fail(NewServiceError(
          std::string(kCode), "failed to unmarshal task input",
          NewError("json: cannot unmarshal " + JSONKindName(parsed) + " into an object")));
    }
  }
  object["Public_Key"] = std::string(publicKeyPem);
  object["Plugin_Output_Dir"] = std::string(outputDir);

  std::string text;
  if (auto err = writeGeneric(object, text)) {
    return Fail(NewServiceError(std::string(kCode), "failed to unmarshal task input", err));
  }
  return Base64Encode(text);
}

} // namespace qrp::rpa
