// Entry points resolved from system DLLs that are loaded from the system directory only (never
// from the current or the program's directory, where a planted DLL could be picked up).
#pragma once

#include "base/error.h"

namespace qrp::process {

// The address of `name` in the system DLL `dll` (e.g. L"wtsapi32.dll"), loaded on first use;
// the loader's error when the DLL or the entry point is missing.
[[nodiscard]] Result<void*> SystemProc(const wchar_t* dll, const char* name);

} // namespace qrp::process
