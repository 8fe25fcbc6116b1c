// libFuzzer target: reading any text as an environment export never crashes; every package
// read is one line's "name=version" (a conda package) or "name==version" (a pip package) with
// the version shortened, and comparing a package map with itself finds nothing missing while
// comparing it with nothing finds all of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conda/env/env.h"
#include "require.h"

using qrp::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qrp::conda;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DependencyMap deps = ParseExportedDependencies(text);
  for (const auto& [name, version] : deps) {
    Require(name.find_first_of("=\n") == std::string_view::npos);
    Require(version.find_first_of("=\n") == std::string_view::npos);
    Require(std::count(version.begin(), version.end(), '.') <= 1);
    Require(text.find(name + "=" + version) != std::string_view::npos ||
            text.find(name + "==" + version) != std::string_view::npos);
  }
  EnvCmd cmd;
  Require(cmd.FindMissingDependencies(deps, deps).empty());
  Require(cmd.FindMissingDependencies({}, deps) == deps);
  return 0;
}
