// The STARTUPINFOEXW of a Windows launch, made from the startup record (startup_record.h) and the
// handles of this very start (defined on Windows only). It holds the desktop's UTF-16 text that
// lpDesktop points into, so it is neither copied nor moved: make it where CreateProcess is
// called and keep it until the call has returned.
#pragma once

#include <windows.h>

#include <string>

#include "process/startup_record.h"

namespace qrp::process {

class StartupInfo {
public:
  // Standard input, output and error are `in`, `out` and `err`; `attributes` is the extended
  // record's attribute list (may be null).
  StartupInfo(const StartupRecord& record, HANDLE in, HANDLE out, HANDLE err,
              LPPROC_THREAD_ATTRIBUTE_LIST attributes);
  StartupInfo(const StartupInfo&) = delete;
  StartupInfo& operator=(const StartupInfo&) = delete;

  // What CreateProcess takes as lpStartupInfo (with EXTENDED_STARTUPINFO_PRESENT in the flags).
  [[nodiscard]] STARTUPINFOW* Get() { return &info_.StartupInfo; }
  [[nodiscard]] const STARTUPINFOEXW& Extended() const { return info_; }
  // dwCreationFlags of the record.
  [[nodiscard]] DWORD CreationFlags() const { return flags_; }

private:
  std::wstring desktop_;
  STARTUPINFOEXW info_{};
  DWORD flags_ = 0;
};

} // namespace qrp::process
