// What the environment manager is built from and speaks in: the services it drives (downloads,
// process preparation, output capture, the installation's file and process steps, dependency
// lists), the package's error codes and fixed error values, and the dependency map. Every room
// of the module may include this; it includes nothing of the module itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/context.h"
#include "base/error.h"
#include "config/plugin_config.h"
#include "files/checksum.h"
#include "files/held_file.h"
#include "process/process.h"

namespace qrp::task {
class ExecutionDetails;
}

namespace qrp::conda {

inline constexpr std::string_view kCondaErrorCode = "CondaError";
inline constexpr std::string_view kMicromambaErrorCode = "MicromambaError";

// The fixed error values, made once: the plain error "provided context execution does not
// exist", and ("MicromambaError", "Micromamba is not installed") wrapping the plain error
// "micromamba is not installed". Callers recognise them by identity (IsError).
[[nodiscard]] const ErrorPtr& errExecutionContextNotExist();
[[nodiscard]] const ErrorPtr& errMicromambaNotInstalled();

class PrepareBudget;

// What a run adds to every micromamba process it starts: TMP, TEMP and TMPDIR naming its own
// temporary folder, and, before its script starts, the bound of its preparation (null: none).
struct StepEnv {
  process::EnvChanges env;
  std::shared_ptr<PrepareBudget> budget;
};

// Package name to (shortened) version text.
using DependencyMap = std::map<std::string, std::string>;

// Download and checksum services (the file manager).
class FilesService {
public:
  virtual ~FilesService() = default;
  // Stores the body of an HTTP GET of url in a file created at path.
  [[nodiscard]] virtual ErrorPtr Download(const std::string& path, const std::string& url) = 0;
  // Fails when the SHA-256 digest of what the file yields (read to its end) differs from the
  // hexadecimal hash.
  [[nodiscard]] virtual ErrorPtr ValidateSHA256Hash(checksum::Reader& file,
                                                    const std::string& hash) = 0;
};

// Prepares, without starting, a process that runs program with the two arguments, bound to ctx
// (it is ended when ctx ends): in the plugin's own account, or as the logged-on user.
class ProcessPreparer {
public:
  virtual ~ProcessPreparer() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<process::Cmd>>
  RunSystemCmd(const Context& ctx, const std::string& program, const std::string& arg1,
               const std::string& arg2) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<process::Cmd>>
  RunUserCmd(const Context& ctx, const std::string& program, const std::string& arg1,
             const std::string& arg2) = 0;
};

// Runs a prepared process to its end and captures both output streams into details (when
// given).
class ContextProcessor {
public:
  virtual ~ContextProcessor() = default;
  [[nodiscard]] virtual ErrorPtr Run(std::string_view transaction, process::Cmd& cmd,
                                     const std::shared_ptr<task::ExecutionDetails>& details) = 0;
};

// File and process operations of the installation and of the base environment.
class InstallProcessor {
public:
  virtual ~InstallProcessor() = default;
  // The standard Base64 text of the file's bytes.
  [[nodiscard]] virtual Result<std::string> GetCurrentBaseDepsEncoded(const std::string& path) = 0;
  // The trimmed output of "M --version"; errMicromambaNotInstalled() itself when M is missing.
  [[nodiscard]] virtual Result<std::string>
  GetMicromambaVersion(std::string_view transaction, const std::string& executablePath) = 0;
  // Extracts micromamba from the archive, read from its first byte through the handle given:
  // the same open file whose digest was checked.
  [[nodiscard]] virtual ErrorPtr InstallMicromamba(std::string_view transaction,
                                                   files::HeldFile& archive,
                                                   const std::string& installationPath) = 0;
  [[nodiscard]] virtual ErrorPtr UninstallMicromamba(const config::Conda& cfg) = 0;
  [[nodiscard]] virtual ErrorPtr UninstallMiniConda(const config::Conda& cfg) = 0;
  [[nodiscard]] virtual ErrorPtr WriteBaseEnvDependencies(std::string_view transaction,
                                                          const std::string& path,
                                                          std::string_view bytes) = 0;
};

// Reading and comparing dependency lists.
class EnvProcessor {
public:
  virtual ~EnvProcessor() = default;
  // Entries of bot that base lacks or holds with another version, with the bot's version.
  [[nodiscard]] virtual DependencyMap FindMissingDependencies(const DependencyMap& base,
                                                              const DependencyMap& bot) = 0;
  // The package list of the base environment of the installation at installationPath, from its
  // export. An export that lists nothing while the environment's folder holds package records
  // is an error: micromamba then read another root prefix, and answers with an empty list. The
  // export runs with the run's step environment.
  [[nodiscard]] virtual Result<DependencyMap>
  GetBaseMicromambaEnvDeps(std::string_view transaction, const std::string& installationPath,
                           const StepEnv& step) = 0;
  // The bot's map from the "dependencies" list of its environment file.
  [[nodiscard]] virtual DependencyMap
  ParseMapDependencies(const std::vector<YAML::Node>& dependencies) = 0;
};

} // namespace qrp::conda
