/*
 * Parses, searches and writes JSON, turning the library's exceptions into error results. The three
 * parse functions run checkNesting over the raw text before the library sees it, then pass parser
 * faults through readerError, which strips quoted input. JsonFieldReader looks members up through
 * FindKey and copies fitting values into the caller's fields. It and its nested readers share one
 * error slot, so a fault deep inside a record shows up at the outermost reader while reading goes
 * on.
 */
#include "base/json.h"

#include <span>
#include <spanstream>

#include "base/format.h"

namespace qrp {
namespace {

// Folds only A to Z; other bytes, including those of non-ASCII letters, must be identical.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Escapes "<", ">", "&", U+2028 and U+2029 in dumped JSON. In compact output these occur only
// inside strings, so a plain pass over the text is exact.
std::string escapeForWeb(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    switch (c) {
    case '<':
      out += "\\u003c";
      continue;
    case '>':
      out += "\\u003e";
      continue;
    case '&':
      out += "\\u0026";
      continue;
    default:
      break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The bounds test comes first, so a text
    // ending in E2 is not read past its end, and i += 2 plus the loop's own step skips all three
    // bytes.
    if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
        (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

template <class J> std::string dumpForWeb(const J& value) {
  try {
    return escapeForWeb(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
    // dump with the replace handler does not throw for any value; keep the boundary clean.
    return "null";
  }
}

// Refuses a first value nested deeper than kMaxJSONNesting, scanning only the brackets that
// lie outside strings up to the end of that value.
ErrorPtr checkNesting(std::string_view text) {
  // Bracket kinds are not matched against each other, since malformed text is left for the parser
  // to report. 1000 open brackets pass and the 1001st is refused.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // A backslash covers exactly the next character, so \" does not end the string, while in \\"
      // the quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONNesting) {
        return NewError("json: exceeded max depth");
      }
    } else if (c == ']' || c == '}') {
      // Depth 0 means the first value is complete, so brackets after it do not count. A stray
      // closing bracket at the start gives -1 and also ends the scan.
      if (--depth <= 0) {
        return nullptr;
      }
    }
  }
  return nullptr;
}

// The parser's message without what it quotes of the input: the kind of fault and where.
ErrorPtr readerError(const nlohmann::json::exception& e) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    std::string_view msg = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: <kind>; last read: ..."
    if (const auto colon = msg.find(": "); colon != std::string_view::npos) {
      msg.remove_prefix(colon + 2);
    }
    // What follows the semicolon is the "last read" part, which quotes the input. If an apostrophe
    // is still left, the message may quote something else and is replaced as a whole.
    msg = msg.substr(0, msg.find(';'));
    if (msg.find('\'') != std::string_view::npos) {
      msg = "syntax error";
    }
    return NewError(Sprintf("json: %s at byte %d", msg, pe->byte));
  }
  // Uses a fixed text because the library's own message for this fault quotes the number.
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr) {
    return NewError("json: number out of range");
  }
  std::string_view msg = e.what();
  if (const auto bracket = msg.find("] "); bracket != std::string_view::npos) {
    msg.remove_prefix(bracket + 2);
  }
  // Other library errors lose their "[json.exception...] " prefix and everything from the first
  // apostrophe on.
  return NewError("json: " + std::string(msg.substr(0, msg.find('\''))));
}

} // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (auto err = checkNesting(text)) {
    return Fail(err);
  }
  try {
    // The library's parse accepts only white space after the value, so trailing text is an error
    // here, unlike in the two functions below.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(readerError(e));
  }
}

Result<nlohmann::json> ParseFirstJSONValue(std::string_view text) {
  if (auto err = checkNesting(text)) {
    return Fail(err);
  }
  // The stream form of the parser stops after the first complete value; the stream reads the
  // text where it lies.
  std::ispanstream in{std::span<const char>(text.data(), text.size())};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(readerError(e));
  }
  return value;
}

namespace {

// Builds the value ParseFirstJSONMembers returns from the parser's events.
class MembersReader final : public nlohmann::json_sax<nlohmann::json> {
public:
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  // The parser hands over its own string, so moving it spares a copy of a large text.
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return true; } // not produced by the text parser
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The event interface reports faults here instead of throwing, so the error is kept for the
    // caller; returning false ends the parse.
    error_ = readerError(e);
    return false;
  }

  nlohmann::json& Value() { return value_; }
  const ErrorPtr& Error() const { return error_; }

private:
  // Depth 0 is the root and depth 1 a direct member of it. Elements of a top-level array fail the
  // is_object test and are dropped, and a repeated key keeps its last value.
  bool put(nlohmann::json v) {
    if (depth_ == 0) {
      value_ = std::move(v);
    } else if (depth_ == 1 && value_.is_object()) {
      value_[key_] = std::move(v);
    }
    return true;
  }
  bool open(nlohmann::json empty) {
    // The empty container must be stored before the depth rises, because it belongs to the
    // enclosing level; the other way round, the root itself would be lost.
    put(std::move(empty));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::json value_;
  int depth_ = 0;
  std::string key_;
  ErrorPtr error_;
};

} // namespace

Result<nlohmann::json> ParseFirstJSONMembers(std::string_view text) {
  if (auto err = checkNesting(text)) {
    return Fail(err);
  }
  MembersReader reader;
  try {
    // The final false turns off the check for the end of input, so text after the first value is
    // ignored.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, false)) {
      return Fail(reader.Error() ? reader.Error() : NewError("json: syntax error"));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(readerError(e));
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("json: ") + e.what()));
  }
  // Value() returns a reference, so without the move the whole result would be copied.
  return std::move(reader.Value());
}

// The pointer refers into object and is valid only while that member exists.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  if (auto it = object.find(key); it != object.end()) {
    return &*it;
  }
  // nlohmann::json keeps its keys sorted, so the first match follows key order and not the order
  // in the text: with "Name" and "NAME" present, "name" finds "NAME".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) {
      return &*it;
    }
  }
  return nullptr;
}

std::string DumpJSONForWeb(const nlohmann::ordered_json& value) {
  return dumpForWeb(value);
}
std::string DumpJSONForWeb(const nlohmann::json& value) {
  return dumpForWeb(value);
}

std::string JSONKindName(const nlohmann::json& value) {
  switch (value.type()) {
  case nlohmann::json::value_t::string:
    return "string";
  case nlohmann::json::value_t::boolean:
    return "bool";
  case nlohmann::json::value_t::array:
    return "array";
  case nlohmann::json::value_t::object:
    return "object";
  case nlohmann::json::value_t::null:
    return "null";
  case nlohmann::json::value_t::number_integer:
  case nlohmann::json::value_t::number_unsigned:
  case nlohmann::json::value_t::number_float:
    return "number";
  // Covers the library's binary and discarded kinds.
  default:
    return "value";
  }
}

// The reader keeps a reference to value, so the document must outlive it. The error slot created
// here is shared with each nested reader.
JsonFieldReader::JsonFieldReader(const nlohmann::json& value, std::string recordName)
    : JsonFieldReader(value, std::move(recordName), "", std::make_shared<ErrorPtr>()) {}

JsonFieldReader::JsonFieldReader(const nlohmann::json& value, std::string recordName,
                                 std::string pathPrefix, std::shared_ptr<ErrorPtr> sharedError)
    : value_(value), recordName_(std::move(recordName)), pathPrefix_(std::move(pathPrefix)),
      firstError_(std::move(sharedError)) {}

const nlohmann::json* JsonFieldReader::field_(std::string_view key) const {
  const nlohmann::json* v = FindKey(value_, key);
  if (v == nullptr || v->is_null()) {
    return nullptr;
  }
  return v;
}

void JsonFieldReader::SetError(ErrorPtr err) {
  if (!*firstError_) {
    *firstError_ = std::move(err);
  }
}

void JsonFieldReader::typeError(std::string_view key, const nlohmann::json& v,
                                std::string_view typeName) {
  std::string kind = JSONKindName(v);
  // For a number under "downloadPath" in "conda" this reads "json: cannot unmarshal number into
  // field PluginConfig.conda.downloadPath of type string". Only the kind is named, not the value.
  SetError(NewError(Sprintf("json: cannot unmarshal %s into field %s.%s%s of type %s", kind,
                            recordName_, pathPrefix_, key, typeName)));
}

void JsonFieldReader::Text(std::string_view key, std::string& field) {
  if (const nlohmann::json* v = field_(key)) {
    if (v->is_string()) {
      field = v->get_ref<const std::string&>();
    } else {
      typeError(key, *v, "string");
    }
  }
}

void JsonFieldReader::Bool(std::string_view key, bool& field) {
  if (const nlohmann::json* v = field_(key)) {
    if (v->is_boolean()) {
      field = v->get<bool>();
    } else {
      typeError(key, *v, "bool");
    }
  }
}

// lo and hi are the limits of the target type. out and uout carry the same bits, and Int picks the
// one matching its signedness; both may be changed on failure, so they count only when this
// returns true.
bool JsonFieldReader::readInt(std::string_view key, const nlohmann::json& v, int64_t lo,
                              uint64_t hi, std::string_view typeName, int64_t& out,
                              uint64_t& uout) {
  if (!v.is_number()) {
    typeError(key, v, typeName);
    return false;
  }
  bool fits = false;
  // Must come before is_number_integer, which is also true for unsigned values. The parser stores
  // non-negative integers as unsigned, so lo matters only in the other branch; 300 for an int8
  // fails against hi = 127.
  if (v.is_number_unsigned()) {
    uout = v.get<uint64_t>();
    fits = uout <= hi;
    out = static_cast<int64_t>(uout);
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
    // The out < 0 test keeps a negative value away from the cast, where -1 would become
    // 18446744073709551615 and exceed hi. For an unsigned target lo is 0, so -1 already fails the
    // first test.
    fits = out >= lo && (out < 0 || static_cast<uint64_t>(out) <= hi);
    uout = static_cast<uint64_t>(out);
  }
  // Floating-point values match neither branch, so even 3.0 and 1e3 are refused, as are integers
  // too large for 64 bits, which the parser stores as floating point.
  if (!fits) {
    // A fraction, an exponent form or a value outside the type's range; named with its text.
    SetError(NewError(Sprintf("json: cannot unmarshal number %s into field %s.%s%s of type %s",
                              v.dump(), recordName_, pathPrefix_, key, typeName)));
    return false;
  }
  return true;
}

void JsonFieldReader::Object(std::string_view key, std::string_view typeName,
                             const std::function<void(JsonFieldReader&)>& fill) {
  if (const nlohmann::json* v = field_(key)) {
    if (!v->is_object()) {
      typeError(key, *v, typeName);
      return;
    }
    // Each level adds its key and a dot to the path, e.g. "conda." and then "conda.executor.". The
    // nested reader is a local, so fill must not keep a reference to it.
    JsonFieldReader nested(*v, recordName_, pathPrefix_ + std::string(key) + ".", firstError_);
    fill(nested);
  }
}

void JsonFieldReader::Raw(std::string_view key,
                          const std::function<void(const nlohmann::json&)>& take) {
  // Uses FindKey directly because field_ would hide a null from take.
  if (const nlohmann::json* v = FindKey(value_, key)) {
    take(*v);
  }
}

} // namespace qrp
