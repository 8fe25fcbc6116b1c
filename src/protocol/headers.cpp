// Header map operations and canonical header names.
#include "protocol/headers.h"

namespace qrp::protocol {

std::string Headers::GetKeyValue(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) {
    return {};
  }
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? std::vector<std::string>{} : it->second;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  std::vector<std::string> values;
  values.push_back(std::move(value));
  SetKeyValues(key, std::move(values));
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(HeaderKey(key), std::move(values));
  } else {
    it->second = std::move(values);
  }
}

void Headers::AddKeyValue(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    it = map_.emplace(HeaderKey(key), std::vector<std::string>{}).first;
  }
  it->second.push_back(std::move(value));
}

void Headers::Remove(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    map_.erase(it);
  }
}

bool Headers::Has(std::string_view key) const {
  return map_.find(key) != map_.end();
}

namespace {

// RFC 7230 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9')
    return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
    return true;
  switch (c) {
  case '!':
  case '#':
  case '$':
  case '%':
  case '&':
  case '\'':
  case '*':
  case '+':
  case '-':
  case '.':
  case '^':
  case '_':
  case '`':
  case '|':
  case '~':
    return true;
  default:
    return false;
  }
}

} // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

} // namespace qrp::protocol
