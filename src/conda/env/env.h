// Dependency lists: the bot's environment file (YAML, only its "dependencies" list is read),
// the base environment's export, the version shortening and the comparison rule.
//
// ParseEnv fails when the text is not YAML or when "dependencies" (or the document itself) has
// the wrong shape; the other functions never fail, except GetBaseMicromambaEnvDeps, which
// returns the error of the export run unchanged (the end of its error output goes to the log),
// or an error of its own when the export lists nothing for an environment that holds packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "conda/command/command_text.h"
#include "conda/services.h"

namespace qrp::conda {

// The part of an environment file the plugin reads.
struct Env {
  std::vector<YAML::Node> Dependencies; // arbitrary YAML values, in file order
};

// Reads an environment file. A missing or null "dependencies" gives an empty list; a
// "dependencies" that is not a list, or a document that is neither a mapping nor empty, is an
// error, as is text that is not YAML.
[[nodiscard]] Result<Env> ParseEnv(std::string_view yamlText);

// True when the node is a scalar that is a text: quoted, tagged !!str, or plain and not
// resolving to a number, a boolean or null under the YAML core schema.
[[nodiscard]] bool IsTextScalar(const YAML::Node& node);

// The first two "."-separated parts of a version with at least three ("3.9.7" gives "3.9");
// shorter versions stay as they are.
[[nodiscard]] std::string shortVersion(std::string_view version);

// The packages of an "env export" listing, by name, with the version shortened as above. The
// items of its "dependencies" list count: "name=version=build" (conda packages; a
// "channel::" in front of the name is dropped) and, inside its "pip:" list, "name==version".
// Both layouts are read: 1.x prints the items at the line's start and no pip list, 2.x indents
// them, adds the pip list and a "prefix:" line. Lines of other shapes are skipped.
[[nodiscard]] DependencyMap ParseExportedDependencies(std::string_view exportText);

// How many package records (conda-meta/*.json) the environment folder holds; 0 when it or its
// conda-meta folder is missing.
[[nodiscard]] size_t CountPackageRecords(const std::string& envFolder);

class EnvCmd final : public EnvProcessor {
public:
  // Runs the base environment's export through the flavour's shell as a direct run.
  explicit EnvCmd(ShellKind shell = HostShellKind()) : shell_(shell) {}

  [[nodiscard]] DependencyMap FindMissingDependencies(const DependencyMap& base,
                                                      const DependencyMap& bot) override;
  [[nodiscard]] Result<DependencyMap> GetBaseMicromambaEnvDeps(std::string_view transaction,
                                                               const std::string& installationPath,
                                                               const StepEnv& step) override;
  [[nodiscard]] DependencyMap
  ParseMapDependencies(const std::vector<YAML::Node>& dependencies) override;

private:
  ShellKind shell_;
};

} // namespace qrp::conda
