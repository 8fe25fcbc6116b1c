// libFuzzer target: reading any text as a bot's environment file and turning its dependency
// list into the package map never crashes or throws; a refusal carries an error text, and
// every version in the map is shortened to at most two "."-separated parts.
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
  auto env = ParseEnv(text);
  if (!env) {
    Require(env.error() != nullptr && !env.error()->Text().empty());
    return 0;
  }
  for (const auto& item : env->Dependencies) {
    (void)IsTextScalar(item);
  }
  const DependencyMap deps = EnvCmd().ParseMapDependencies(env->Dependencies);
  for (const auto& [name, version] : deps) {
    Require(std::count(version.begin(), version.end(), '.') <= 1);
  }
  return 0;
}
