// The program's description of itself: the version-metadata document built into the program,
// the compile time and the build commit, read once per process into Metadata; the Version
// record derived from it and its compact JSON form printed by the "Version" command.
//
// A compile time that cannot be parsed is reported on standard output and replaced by the
// current time; a metadata document that cannot be read is returned as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::cli {

struct SymanticVersion {
  int64_t Major = 0; // "major"
  int64_t Minor = 0; // "minor"
  int64_t Patch = 0; // "patch"
  int64_t Build = 0; // "build"
  // "1.0.184.0"
  [[nodiscard]] std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;    // "FileVersion"
  SymanticVersion ProductVersion; // "ProductVersion"
  std::string FileType;           // "FileType"
};

struct StringFileInfo {
  std::string Description;    // "FileDescription"
  std::string Copyright;      // "LegalCopyright"
  std::string Filename;       // "OriginalFilename"
  std::string ProductVersion; // "ProductVersion"
  std::string ProductName;    // "ProductName"
};

struct Metadata {
  cli::FixedFileInfo FixedFileInfo;
  cli::StringFileInfo StringFileInfo;
  std::chrono::system_clock::time_point RunningSince;
  std::chrono::system_clock::time_point CompiledOn;
  std::string BuildSHA;
};

// The printed record; JSON keys in this order: "name", "file_version", "product_version",
// "lastModifiedOn", "build_sha", "compiled_on", "running_since".
struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  // Never set: the zero point in time, written as 0001-01-01T00:00:00Z.
  std::optional<std::chrono::system_clock::time_point> LastModifiedOn;
  std::string BuildSHA;
  std::chrono::system_clock::time_point CompiledOn;
  std::chrono::system_clock::time_point RunningSince;
};

// The compile time of this build in its RFC 1123 form with a numeric zone. The build commit,
// kBuildSHA, is generated for every build (cli/version_build_sha.h): the commit of the source
// checkout, empty outside one.
inline constexpr std::string_view kCompiledOn = "Tue, 16 Jul 2024 13:24:50 +0000";

// Builds metadata from a document and the two build values; `now` becomes RunningSince and
// stands in for a compile time that cannot be parsed (the parse error and a line break are then
// written to diag). Keys are matched without regard to letter case; unknown keys are ignored.
[[nodiscard]] Result<Metadata> ReadMetadata(std::string_view document, std::string_view compiledOn,
                                            std::string_view buildSHA,
                                            std::chrono::system_clock::time_point now,
                                            std::ostream& diag);

// The process's metadata from the built-in document, made on first use (diagnostics to
// standard output) and kept; later calls return the same metadata and the same error.
[[nodiscard]] Result<const Metadata*> GetMetadata();

[[nodiscard]] Version VersionFromMetadata(const Metadata& metadata);
[[nodiscard]] Result<Version> CreateVersion();

// Compact JSON of the record, no line break at the end.
[[nodiscard]] std::string VersionJSON(const Version& version);

// Writes the process's version record to out in one write and flushes it; the error of the
// metadata or of the write.
[[nodiscard]] ErrorPtr WriteVersion(std::ostream& out);

} // namespace qrp::cli
