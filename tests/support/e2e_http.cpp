#include "support/e2e_http.h"

#include <charconv>

namespace qrp::testing {

std::string HttpRequest(std::string_view method, std::string_view target, const HeaderList& headers,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out += "Host: localhost\r\n";
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!body.empty()) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out.append(body);
  return out;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) {
      return true;
    }
  }
  return false;
}

HttpResponse ParseHttpResponse(std::string_view raw) {
  HttpResponse res;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    res.error = "no end of the header section in " + std::to_string(raw.size()) + " bytes";
    return res;
  }
  std::string_view head = raw.substr(0, headEnd);
  res.body = std::string(raw.substr(headEnd + 4));

  auto nextLine = [&head]() {
    const auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    return line;
  };
  res.statusLine = std::string(nextLine());
  constexpr std::string_view kProto = "HTTP/1.1 ";
  if (res.statusLine.rfind(kProto, 0) != 0 || res.statusLine.size() < kProto.size() + 3) {
    res.error = "not an HTTP/1.1 status line: " + res.statusLine;
    return res;
  }
  const char* digits = res.statusLine.data() + kProto.size();
  if (std::from_chars(digits, digits + 3, res.status).ec != std::errc{}) {
    res.error = "bad status in: " + res.statusLine;
    return res;
  }
  while (!head.empty()) {
    const std::string_view line = nextLine();
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) {
      res.error = "bad header line: " + std::string(line);
      return res;
    }
    res.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return res;
}

} // namespace qrp::testing
