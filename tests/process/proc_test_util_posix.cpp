#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/read_file.h"
#include "proc_test_util.h"

namespace qrp::process::testing {

namespace {

bool gone(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    return true;
  }
  // A killed orphan may stay a zombie until its new parent reaps it; it no longer runs.
  // Read with read(2): a stream throws from its buffer when the process ends between the open
  // and the read (ESRCH).
  const std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

} // namespace

bool ProcessGone(long pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace qrp::process::testing
