// Reading and comparing dependency lists (see env.h).
#include "conda/env/env.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/fs_path.h"
#include "conda/command/command.h"
#include "conda/install/install_cmd.h"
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

namespace {

// A package name as an export prints it: no blank, no '=', not a further list dash.
bool isExportName(std::string_view name) {
  return !name.empty() && name.front() != '-' &&
         name.find_first_of(" \t=") == std::string_view::npos;
}

// "name=version=build", possibly "channel/subdir::name=version=build".
void addCondaItem(DependencyMap& deps, std::string_view item) {
  if (const size_t channel = item.find("::"); channel != std::string_view::npos) {
    item.remove_prefix(channel + 2);
  }
  const size_t eq = item.find('=');
  if (eq == std::string_view::npos || !isExportName(item.substr(0, eq))) {
    return;
  }
  const std::string_view rest = item.substr(eq + 1);
  deps[std::string(item.substr(0, eq))] = shortVersion(rest.substr(0, rest.find('=')));
}

// "name==version", as the bot's pip entries are written and compared.
void addPipItem(DependencyMap& deps, std::string_view item) {
  const size_t eq = item.find("==");
  if (eq == std::string_view::npos || !isExportName(item.substr(0, eq))) {
    return;
  }
  const std::string_view version = item.substr(eq + 2);
  if (version.empty() || version.find('=') != std::string_view::npos) {
    return;
  }
  deps[std::string(item.substr(0, eq))] = shortVersion(version);
}

} // namespace

DependencyMap ParseExportedDependencies(std::string_view exportText) {
  DependencyMap deps;
  bool inDependencies = false;
  // The indentation of "- pip:" while its list is read, else npos. (A plain value: GCC 12 takes
  // an optional's value here for maybe uninitialized.)
  constexpr size_t kNoPipList = std::string_view::npos;
  size_t pipIndent = kNoPipList;
  size_t start = 0;
  while (start < exportText.size()) {
    size_t end = exportText.find('\n', start);
    if (end == std::string_view::npos) {
      end = exportText.size();
    }
    std::string_view line = exportText.substr(start, end - start);
    start = end + 1;

    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || line[indent] == '#') {
      continue;
    }
    const std::string_view body = line.substr(indent);
    if (indent == 0 && body.front() != '-') {
      // A key of the document ("name:", "channels:", "dependencies:", "prefix:").
      inDependencies = body == "dependencies:";
      pipIndent = kNoPipList;
      continue;
    }
    if (!inDependencies || !body.starts_with("- ")) {
      continue;
    }
    const std::string_view item = body.substr(2);
    if (pipIndent != kNoPipList && indent <= pipIndent) {
      pipIndent = kNoPipList;
    }
    if (item == "pip:") {
      pipIndent = indent;
    } else if (pipIndent != kNoPipList) {
      addPipItem(deps, item);
    } else {
      addCondaItem(deps, item);
    }
  }
  return deps;
}

size_t CountPackageRecords(const std::string& envFolder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(PathFromUtf8(envFolder) / "conda-meta", ec);
  size_t records = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (it->path().extension() == ".json" && it->is_regular_file(typeEc)) {
      ++records;
    }
  }
  return records;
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

Result<DependencyMap> EnvCmd::GetBaseMicromambaEnvDeps(std::string_view transaction,
                                                       const std::string& installationPath,
                                                       const StepEnv& step) {
  Command command = newMicromambaCommand("base env export",
                                         {EnvExportCmd(shell_, kBaseEnvName, installationPath)},
                                         shell_, installationPath);
  WithStepEnv(command, step);
  auto output = runDirect(transaction, command);
  if (!output) {
    return Fail(output.error());
  }
  DependencyMap deps = ParseExportedDependencies(*output);
  if (deps.empty()) {
    // micromamba answers for an environment it does not find (another root prefix than the one
    // meant) with an empty list and status 0; taken at its word, every bot would get an
    // environment of its own.
    const std::string folder = BaseEnvFolder(shell_, installationPath);
    if (const size_t records = CountPackageRecords(folder); records > 0) {
      return Fail(Errorf("micromamba's export of %s lists no package, but %s holds %d package "
                         "records: micromamba did not read the environment of the root prefix %s",
                         kBaseEnvName, folder, records, installationPath));
    }
  }
  return deps;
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
