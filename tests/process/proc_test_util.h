// Shared bits of the process tests: the helper program and platform probes.
#pragma once

#include <chrono>
#include <string>

namespace qrp::process::testing {

// Path of the proc_helper program built with the tests.
inline std::string HelperPath() {
  return QRP_PROC_HELPER;
}

// True once the process `pid` no longer runs (gone or a zombie), polling up to `timeout`.
bool ProcessGone(long pid, std::chrono::milliseconds timeout);

} // namespace qrp::process::testing
