// Reading and comparing dependency lists (see env.h).
#include "conda/env.h"

#include <cctype>

#include "base/format.h"
#include "conda/command.h"
#include "process/process.h"

namespace qrp::conda {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool allOf(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!accept(c)) {
      return false;
    }
  }
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isOctal(char c) {
  return c >= '0' && c <= '7';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isCoreFloat(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
    v.remove_prefix(1);
  }
  const size_t e = v.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp = v.substr(e + 1);
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) {
      exp.remove_prefix(1);
    }
    if (!allOf(exp, isDigit)) {
      return false;
    }
    v = v.substr(0, e);
  }
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) {
    return allOf(v, isDigit);
  }
  const std::string_view whole = v.substr(0, dot);
  const std::string_view fraction = v.substr(dot + 1);
  if (whole.empty()) {
    return allOf(fraction, isDigit);
  }
  return allOf(whole, isDigit) && (fraction.empty() || allOf(fraction, isDigit));
}

// The plain scalars that the YAML core schema resolves to null, a boolean, an integer or a
// floating-point number. Matched by hand: a backtracking regular expression recurses once per
// character and overflows the stack on a long scalar.
bool resolvesToNonText(std::string_view v) {
  static constexpr std::string_view words[] = {"",      "~",     "null",  "Null",  "NULL",  "true",
                                               "True",  "TRUE",  "false", "False", "FALSE", ".nan",
                                               ".NaN",  ".NAN",  ".inf",  ".Inf",  ".INF",  "+.inf",
                                               "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  for (std::string_view w : words) {
    if (v == w) {
      return true;
    }
  }
  if (v.starts_with("0o")) {
    return allOf(v.substr(2), isOctal);
  }
  if (v.starts_with("0x")) {
    return allOf(v.substr(2), isHex);
  }
  return isCoreFloat(v); // integers included: a float without dot or exponent
}

// Cuts a dependency text such as numpy>=1.21 at runs of "=", "<" and ">", dropping empty fields.
std::vector<std::string_view> specFields(std::string_view spec) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t cut = spec.find_first_of("=<>", start);
    const std::string_view field = spec.substr(start, cut - start);
    if (!field.empty()) {
      fields.push_back(field);
    }
    if (cut == std::string_view::npos) {
      return fields;
    }
    start = cut + 1;
  }
}

void addSpec(DependencyMap& deps, std::string_view spec) {
  const auto fields = specFields(spec);
  if (fields.size() >= 2) {
    deps[std::string(fields[0])] = shortVersion(fields[1]);
  }
}

// Environment files nest a list inside a mapping ("pip:") a level or two deep and list a few
// hundred packages. A hostile file can nest far deeper, or use YAML aliases to make an
// exponential number of paths out of a few lines; past these bounds entries are ignored like
// any other entry of an unknown kind, so the walk stays short and the stack shallow.
constexpr int kMaxDependencyNesting = 32;
constexpr size_t kMaxDependencyNodes = 100000;

struct DependencyWalk {
  DependencyMap& deps;
  size_t visited = 0;
};

void parseInto(DependencyWalk& walk, const YAML::Node& list, int depth);

void parseItem(DependencyWalk& walk, const YAML::Node& item, int depth) {
  if (++walk.visited > kMaxDependencyNodes) {
    return;
  }
  if (IsTextScalar(item)) {
    addSpec(walk.deps, item.Scalar());
    return;
  }
  if (!item.IsMap()) {
    return;
  }
  for (const auto& entry : item) {
    if (!IsTextScalar(entry.first)) {
      continue;
    }
    if (entry.second.IsSequence()) {
      parseInto(walk, entry.second, depth + 1);
    } else if (IsTextScalar(entry.second)) {
      walk.deps[entry.first.Scalar()] = shortVersion(entry.second.Scalar());
    }
  }
}

void parseInto(DependencyWalk& walk, const YAML::Node& list, int depth) {
  if (depth > kMaxDependencyNesting) {
    return;
  }
  for (const auto& item : list) {
    if (walk.visited > kMaxDependencyNodes) {
      return;
    }
    parseItem(walk, item, depth);
  }
}

bool isBlank(std::string_view text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) {
      return false;
    }
  }
  return true;
}

} // namespace

bool IsTextScalar(const YAML::Node& node) {
  if (!node.IsScalar()) {
    return false;
  }
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == kStrTag) {
    return true;
  }
  if (tag == "?") {
    return !resolvesToNonText(node.Scalar());
  }
  return false;
}

Result<Env> ParseEnv(std::string_view yamlText) {
  try {
    const YAML::Node root = YAML::Load(std::string(yamlText));
    Env env;
    if (!root.IsDefined() || root.IsNull()) {
      return env;
    }
    if (!root.IsMap()) {
      return Fail(Errorf("yaml: line %d: cannot read an environment from a %s",
                         root.Mark().line + 1, root.IsSequence() ? "list" : "scalar"));
    }
    const YAML::Node deps = root["dependencies"];
    if (!deps.IsDefined() || deps.IsNull()) {
      return env;
    }
    if (!deps.IsSequence()) {
      return Fail(Errorf("yaml: line %d: \"dependencies\" must be a list, not a %s",
                         deps.Mark().line + 1, deps.IsMap() ? "mapping" : "scalar"));
    }
    for (const auto& item : deps) {
      env.Dependencies.push_back(item);
    }
    return env;
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

std::string shortVersion(std::string_view version) {
  const size_t first = version.find('.');
  if (first == std::string_view::npos) {
    return std::string(version);
  }
  const size_t second = version.find('.', first + 1);
  if (second == std::string_view::npos) {
    return std::string(version);
  }
  return std::string(version.substr(0, second));
}

DependencyMap ParseExportedDependencies(std::string_view exportText) {
  DependencyMap deps;
  size_t start = 0;
  while (start <= exportText.size()) {
    size_t end = exportText.find('\n', start);
    if (end == std::string_view::npos) {
      end = exportText.size();
    }
    std::string_view line = exportText.substr(start, end - start);
    start = end + 1;

    const size_t body = line.find_first_not_of("- ");
    line = body == std::string_view::npos ? std::string_view() : line.substr(body);
    if (isBlank(line) || line.front() == '#') {
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view rest = line.substr(eq + 1);
    deps[std::string(line.substr(0, eq))] = shortVersion(rest.substr(0, rest.find('=')));
  }
  return deps;
}

DependencyMap EnvCmd::FindMissingDependencies(const DependencyMap& base, const DependencyMap& bot) {
  DependencyMap missing;
  for (const auto& [name, version] : bot) {
    const auto it = base.find(name);
    if (it == base.end() || it->second != version) {
      missing.emplace(name, version);
    }
  }
  return missing;
}

Result<DependencyMap> EnvCmd::GetBaseMicromambaEnvDeps(const std::string& activateCmd) {
  const Command command = newDefaultCommand("get base env dependencies",
                                            {EnvExportCmd(activateCmd, kBaseEnvName)}, shell_);
  auto output = newDirectCmd(command)->Output();
  if (!output) {
    return Fail(output.error());
  }
  return ParseExportedDependencies(*output);
}

DependencyMap EnvCmd::ParseMapDependencies(const std::vector<YAML::Node>& dependencies) {
  DependencyMap deps;
  DependencyWalk walk{deps};
  for (const auto& item : dependencies) {
    parseItem(walk, item, 0);
  }
  return deps;
}

} // namespace qrp::conda
