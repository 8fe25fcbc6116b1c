// Windows command-line quoting and program lookup; pure text work, no OS calls.
#include "process/windows_command_line.h"

#include <cctype>

namespace qrp::process {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) {
    return "\"\"";
  }
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (enclose) {
    out += '"';
  }
  size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') {
        // The backslashes before a quote are doubled and the quote itself escaped.
        out.append(slashes + 1, '\\');
      }
      slashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // Backslashes before the closing quote would otherwise escape it.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string BuildWindowsCommandLine(std::string_view program,
                                    const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteWindowsArg(arg);
  }
  return line;
}

namespace {

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const size_t end = list.find(';');
    std::string item(list.substr(0, end));
    if (!item.empty()) {
      out.push_back(std::move(item));
    }
    if (end == std::string_view::npos) {
      return out;
    }
    list.remove_prefix(end + 1);
  }
}

std::vector<std::string> extensions(std::string_view pathExt) {
  std::vector<std::string> exts;
  for (std::string e : splitList(pathExt)) {
    for (char& c : e) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (e.front() != '.') {
      e.insert(e.begin(), '.');
    }
    exts.push_back(std::move(e));
  }
  if (exts.empty()) {
    exts = {".com", ".exe", ".bat", ".cmd"};
  }
  return exts;
}

// A drive path ("C:\x") or a UNC path ("\\server\share"); anything else depends on the
// current directory or drive.
bool isAbsolute(std::string_view dir) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
      sep(dir[2])) {
    return true;
  }
  return dir.size() >= 2 && sep(dir[0]) && sep(dir[1]);
}

bool hasExtension(std::string_view file) {
  const size_t dot = file.rfind('.');
  const size_t sep = file.find_last_of(":\\/");
  return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

std::optional<std::string> findExecutable(const std::string& file,
                                          const std::vector<std::string>& exts,
                                          const std::function<bool(const std::string&)>& isFile) {
  if (hasExtension(file) && isFile(file)) {
    return file;
  }
  for (const std::string& e : exts) {
    std::string candidate = file + e;
    if (isFile(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> LookPathWindows(std::string_view file, std::string_view pathVar,
                                           std::string_view pathExt,
                                           const std::function<bool(const std::string&)>& isFile) {
  const std::vector<std::string> exts = extensions(pathExt);
  if (file.find_first_of(":\\/") != std::string_view::npos) {
    return findExecutable(std::string(file), exts, isFile);
  }
  for (std::string dir : splitList(pathVar)) {
    std::erase(dir, '"');
    if (!isAbsolute(dir)) {
      continue;
    }
    if (dir.back() != '\\' && dir.back() != '/') {
      dir += '\\';
    }
    if (auto found = findExecutable(dir + std::string(file), exts, isFile)) {
      return found;
    }
  }
  return std::nullopt;
}

} // namespace qrp::process
