#include "cli/version_info.h"

#include <iostream>

#include "base/format.h"
#include "base/json.h"
#include "base/time_text.h"
#include "cli/version_build_sha.h"
#include "cli/version_metadata.h"

namespace qrp::cli {
namespace {

void readSemver(JsonFieldReader& r, SymanticVersion& v) {
  r.Int("major", v.Major);
  r.Int("minor", v.Minor);
  r.Int("patch", v.Patch);
  r.Int("build", v.Build);
}

} // namespace

std::string SymanticVersion::String() const {
  return Sprintf("%v.%v.%v.%v", Major, Minor, Patch, Build);
}

Result<Metadata> ReadMetadata(std::string_view document, std::string_view compiledOn,
                              std::string_view buildSHA, std::chrono::system_clock::time_point now,
                              std::ostream& diag) {
  Metadata m;
  m.RunningSince = now;
  m.BuildSHA = std::string(buildSHA);
  if (auto t = ParseRFC1123Z(compiledOn)) {
    m.CompiledOn = *t;
  } else {
    diag << t.error()->Text() << '\n';
    diag.flush();
    m.CompiledOn = now;
  }
  auto doc = ParseFirstJSONValue(document);
  if (!doc) {
    return Fail(doc.error());
  }
  JsonFieldReader r(*doc, "Metadata");
  r.Object("FixedFileInfo", "FixedFileInfo", [&](JsonFieldReader& f) {
    f.Object("FileVersion", "SymanticVersion",
             [&](JsonFieldReader& v) { readSemver(v, m.FixedFileInfo.FileVersion); });
    f.Object("ProductVersion", "SymanticVersion",
             [&](JsonFieldReader& v) { readSemver(v, m.FixedFileInfo.ProductVersion); });
    f.Text("FileType", m.FixedFileInfo.FileType);
  });
  r.Object("StringFileInfo", "StringFileInfo", [&](JsonFieldReader& s) {
    s.Text("FileDescription", m.StringFileInfo.Description);
    s.Text("LegalCopyright", m.StringFileInfo.Copyright);
    s.Text("OriginalFilename", m.StringFileInfo.Filename);
    s.Text("ProductVersion", m.StringFileInfo.ProductVersion);
    s.Text("ProductName", m.StringFileInfo.ProductName);
  });
  if (!doc->is_null() && !doc->is_object()) {
    r.SetError(NewError(
        Sprintf("json: cannot unmarshal %s into value of type Metadata", JSONKindName(*doc))));
  }
  if (ErrorPtr err = r.Err()) {
    return Fail(err);
  }
  return m;
}

Result<const Metadata*> GetMetadata() {
  // Made once; the clock is read at the first call, so RunningSince is stable in the process.
  static const Result<Metadata> metadata =
      ReadMetadata(kVersionMetadataDocument, kCompiledOn, kBuildSHA,
                   std::chrono::system_clock::now(), std::cout);
  if (!metadata) {
    return Fail(metadata.error());
  }
  return &*metadata;
}

Version VersionFromMetadata(const Metadata& metadata) {
  Version v;
  v.Name = metadata.StringFileInfo.Filename;
  v.FileVersion = metadata.FixedFileInfo.FileVersion.String();
  v.ProductVersion = metadata.StringFileInfo.ProductVersion;
  v.BuildSHA = metadata.BuildSHA;
  v.CompiledOn = metadata.CompiledOn;
  v.RunningSince = metadata.RunningSince;
  return v;
}

Result<Version> CreateVersion() {
  auto metadata = GetMetadata();
  if (!metadata) {
    return Fail(metadata.error());
  }
  return VersionFromMetadata(**metadata);
}

std::string VersionJSON(const Version& version) {
  nlohmann::ordered_json j;
  j["name"] = version.Name;
  j["file_version"] = version.FileVersion;
  j["product_version"] = version.ProductVersion;
  j["lastModifiedOn"] = version.LastModifiedOn ? FormatRFC3339Nano(*version.LastModifiedOn)
                                               : std::string("0001-01-01T00:00:00Z");
  j["build_sha"] = version.BuildSHA;
  j["compiled_on"] = FormatRFC3339Nano(version.CompiledOn);
  j["running_since"] = FormatRFC3339Nano(version.RunningSince);
  return DumpJSONForWeb(j);
}

ErrorPtr WriteVersion(std::ostream& out) {
  auto version = CreateVersion();
  if (!version) {
    return version.error();
  }
  const std::string text = VersionJSON(*version);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    return NewError("write version record: output stream failed");
  }
  return nullptr;
}

} // namespace qrp::cli
