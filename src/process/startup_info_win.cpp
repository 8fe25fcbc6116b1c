// The STARTUPINFOEXW of a launch.
#include "process/startup_info_win.h"

#include "base/win/unicode.h"
#include "process/process.h"

namespace qrp::process {

static_assert(kCreateSuspended == CREATE_SUSPENDED);
static_assert(kCreateUnicodeEnvironment == CREATE_UNICODE_ENVIRONMENT);
static_assert(kExtendedStartupInfoPresent == EXTENDED_STARTUPINFO_PRESENT);
static_assert(kStartfUseStdHandles == STARTF_USESTDHANDLES);
static_assert(kCreateNewProcessGroup == CREATE_NEW_PROCESS_GROUP);

StartupInfo::StartupInfo(const StartupRecord& record, HANDLE in, HANDLE out, HANDLE err,
                         LPPROC_THREAD_ATTRIBUTE_LIST attributes)
    : desktop_(win::Utf8ToWide(record.desktop)), flags_(record.creationFlags) {
  info_.StartupInfo.cb = sizeof info_;
  info_.StartupInfo.dwFlags = record.startupFlags;
  info_.StartupInfo.hStdInput = in;
  info_.StartupInfo.hStdOutput = out;
  info_.StartupInfo.hStdError = err;
  // Null keeps the plugin's own desktop; CreateProcess takes a writable pointer.
  info_.StartupInfo.lpDesktop = desktop_.empty() ? nullptr : desktop_.data();
  info_.lpAttributeList = attributes;
}

} // namespace qrp::process
