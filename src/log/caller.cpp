/*
 * Builds "file:line" text by scanning the path backwards, so just the tail is kept; the text
 * column and the JSON value share that one routine.
 */
#include "log/caller.h"

#include <charconv>

namespace qrp::log {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

void appendLine(std::string& out, uint_least32_t line) {
  // Sixteen bytes are ample for the ten digits of a 32-bit number, so the to_chars error needs no
  // check.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, line);
  out.append(buf, r.ptr);
}

} // namespace

void AppendShortPath(std::string& out, std::string_view file) {
  int seen = 0;
  // Stops at index 1, so a leading separator is not counted. "/src/web/server.cpp" has its second
  // hit at index 4 and keeps "web/server.cpp"; "/web/server.cpp" has one hit and stays whole.
  for (size_t i = file.size(); i-- > 1;) {
    if (isSeparator(file[i]) && ++seen == 2) {
      file.remove_prefix(i + 1);
      break;
    }
  }
  for (char c : file) {
    out += c == '\\' ? '/' : c;
  }
}

void AppendSource(std::string& out, const std::source_location& where) {
  if (!AppendCaller(out, where)) {
    out += "????:0";
  }
  out += ':';
}

bool AppendCaller(std::string& out, const std::source_location& where) {
  const char* file = where.file_name();
  if (file == nullptr || *file == '\0') {
    return false;
  }
  AppendShortPath(out, file);
  out += ':';
  appendLine(out, where.line());
  return true;
}

} // namespace qrp::log
