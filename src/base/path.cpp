// The two lexical flavours. Both follow the well-known rules of Go's path/filepath so that
// paths built here match those the agent builds for the same inputs.
#include "base/path.h"

#include <vector>

namespace qrp::path {
namespace {

bool isWinSlash(char c) {
  return c == '\\' || c == '/';
}
bool isPosixSlash(char c) {
  return c == '/';
}

// Resolves the elements of a path body (volume already removed) into out, separated by sep.
template <class IsSep>
void cleanBody(std::string_view body, bool rooted, char sep, IsSep isSep, std::string& out) {
  std::vector<std::string_view> parts;
  size_t dotdotFloor = 0; // parts below this index are leading ".." of a relative path
  size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && isSep(body[i])) {
      ++i;
    }
    size_t j = i;
    while (j < body.size() && !isSep(body[j])) {
      ++j;
    }
    const std::string_view elem = body.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (parts.size() > dotdotFloor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdotFloor = parts.size();
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (rooted) {
    out.push_back(sep);
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back(sep);
    }
    out.append(parts[k]);
  }
}

std::string fromSlash(std::string s) {
  for (char& c : s) {
    if (c == '/') {
      c = '\\';
    }
  }
  return s;
}

} // namespace

std::string_view WinVolumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    const char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      return path.substr(0, 2);
    }
  }
  // UNC: two separators, a server name, one separator, a share name.
  const size_t l = path.size();
  if (l >= 5 && isWinSlash(path[0]) && isWinSlash(path[1]) && !isWinSlash(path[2]) &&
      path[2] != '.') {
    for (size_t n = 3; n < l - 1; ++n) {
      if (isWinSlash(path[n])) {
        ++n;
        if (!isWinSlash(path[n])) {
          if (path[n] == '.') {
            break;
          }
          for (; n < l; ++n) {
            if (isWinSlash(path[n])) {
              break;
            }
          }
          return path.substr(0, n);
        }
        break;
      }
    }
  }
  return {};
}

std::string WinClean(std::string_view path) {
  const std::string_view vol = WinVolumeName(path);
  const std::string_view body = path.substr(vol.size());
  if (body.empty()) {
    if (vol.size() > 1 && vol[1] != ':') {
      return fromSlash(std::string(vol)); // a UNC share alone
    }
    return std::string(vol) + ".";
  }
  const bool rooted = isWinSlash(body[0]);
  std::string out;
  cleanBody(body, rooted, '\\', isWinSlash, out);
  if (out.empty()) {
    out = '.';
  } else if (!rooted && vol.empty()) {
    // A first element like "c:" would turn the relative path into a drive path.
    const size_t end = out.find('\\');
    if (out.substr(0, end).find(':') != std::string::npos) {
      out.insert(0, ".\\");
    }
  }
  return fromSlash(std::string(vol)) + out;
}

std::string WinJoin(std::initializer_list<std::string_view> elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty() || last == ':') {
      // The first non-empty element goes in unchanged, and "C:" + "f" stays drive-relative:
      // "C:f".
    } else if (isWinSlash(last)) {
      // Never let later elements turn the path into a UNC path.
      while (!e.empty() && isWinSlash(e.front())) {
        e.remove_prefix(1);
      }
    } else if (!e.empty()) {
      b.push_back('\\');
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) {
    return {};
  }
  return WinClean(b);
}

std::string WinBase(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && isWinSlash(path.back())) {
    path.remove_suffix(1);
  }
  path.remove_prefix(WinVolumeName(path).size());
  size_t i = path.size();
  while (i > 0 && !isWinSlash(path[i - 1])) {
    --i;
  }
  path.remove_prefix(i);
  if (path.empty()) {
    return "\\";
  }
  return std::string(path);
}

std::string WinDir(std::string_view path) {
  const std::string_view vol = WinVolumeName(path);
  size_t i = path.size();
  while (i > vol.size() && !isWinSlash(path[i - 1])) {
    --i;
  }
  std::string dir = WinClean(path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) {
    return std::string(vol); // a UNC share
  }
  return std::string(vol) + dir;
}

bool WinIsAbs(std::string_view path) {
  const std::string_view vol = WinVolumeName(path);
  if (vol.empty()) {
    return false;
  }
  if (isWinSlash(path[0]) && isWinSlash(path[1])) {
    return true;
  }
  const std::string_view rest = path.substr(vol.size());
  return !rest.empty() && isWinSlash(rest[0]);
}

std::string PosixClean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  std::string out;
  cleanBody(path, rooted, '/', isPosixSlash, out);
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string PosixJoin(std::initializer_list<std::string_view> elems) {
  std::string b;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) {
      continue;
    }
    if (any) {
      b.push_back('/');
    }
    b.append(e);
    any = true;
  }
  if (!any) {
    return {};
  }
  return PosixClean(b);
}

std::string PosixBase(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t i = path.rfind('/');
  if (i != std::string_view::npos) {
    path.remove_prefix(i + 1);
  }
  if (path.empty()) {
    return "/";
  }
  return std::string(path);
}

std::string PosixDir(std::string_view path) {
  const size_t i = path.rfind('/');
  return PosixClean(i == std::string_view::npos ? std::string_view{} : path.substr(0, i + 1));
}

bool PosixIsAbs(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

} // namespace qrp::path
