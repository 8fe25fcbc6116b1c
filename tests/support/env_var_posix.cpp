/*
 * Swaps a variable with setenv, copying the old value out first because getenv's pointer may not
 * survive it.
 */
#include <cstdlib>

#include "support/env_var.h"

namespace qrp::testing {

std::string SetEnvVar(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  std::string previous = old ? old : "";
  ::setenv(name.c_str(), value.c_str(), 1);
  return previous;
}

} // namespace qrp::testing
