// The test process's own environment.
#pragma once

#include <string>

namespace qrp::testing {

// Sets an environment variable of the test process, also for the children it starts; returns
// its previous value ("" when it had none).
std::string SetEnvVar(const std::string& name, const std::string& value);

} // namespace qrp::testing
