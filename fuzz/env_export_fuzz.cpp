// libFuzzer target: reading any text as an environment export never crashes; every package
// read is one line's "name=version" with the version shortened, and comparing a package map
// with itself finds nothing missing while comparing it with nothing finds all of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conda/env.h"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qrp::conda;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DependencyMap deps = ParseExportedDependencies(text);
  for (const auto& [name, version] : deps) {
    require(name.find_first_of("=\n") == std::string_view::npos);
    require(version.find_first_of("=\n") == std::string_view::npos);
    require(std::count(version.begin(), version.end(), '.') <= 1);
    require(text.find(name + "=" + version) != std::string_view::npos);
  }
  EnvCmd cmd;
  require(cmd.FindMissingDependencies(deps, deps).empty());
  require(cmd.FindMissingDependencies({}, deps) == deps);
  return 0;
}
