// The Windows startup record, as pure data.
#include "process/startup_record.h"

namespace qrp::process {

StartupRecord BuildStartupRecord(uint32_t commandFlags, bool asUser) {
  StartupRecord r;
  r.creationFlags =
      commandFlags | kCreateUnicodeEnvironment | kExtendedStartupInfoPresent | kCreateSuspended;
  r.startupFlags = kStartfUseStdHandles;
  r.asUser = asUser;
  if (asUser) {
    r.desktop = std::string(kInteractiveDesktop);
  }
  return r;
}

} // namespace qrp::process
