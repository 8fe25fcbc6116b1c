/*
 * Swaps a variable through the Win32 ANSI calls; a missing one gives length 0, hence an empty
 * previous value.
 */
#include <windows.h>

#include "support/env_var.h"

namespace qrp::testing {

std::string SetEnvVar(const std::string& name, const std::string& value) {
  char old[32767];
  const DWORD n = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
  SetEnvironmentVariableA(name.c_str(), value.c_str());
  return std::string(old, n < sizeof old ? n : 0);
}

} // namespace qrp::testing
