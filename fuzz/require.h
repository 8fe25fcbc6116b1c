// The check of the fuzz targets: a property that does not hold ends the run as a crash, which
// libFuzzer reports with the input.
#pragma once

#include <cstdlib>

namespace qrp::fuzz {

inline void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace qrp::fuzz
