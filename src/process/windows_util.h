// Entry points resolved from system DLLs that are loaded from the system directory only (never
// from the current or the program's directory, where a planted DLL could be picked up), and the
// error helpers the session code still names (text conversion and Win32 errors live in base/win).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qrp::process {

// FormatMessage's text for a Win32 error code, without the trailing line break.
[[nodiscard]] std::string WindowsErrorText(uint32_t code);
// An error "<op>: <system text>" that keeps the code (so that IsNotExist works).
[[nodiscard]] ErrorPtr WindowsError(std::string op, uint32_t code);
// The address of `name` in the system DLL `dll` (e.g. L"wtsapi32.dll"), loaded on first use;
// the loader's error when the DLL or the entry point is missing.
[[nodiscard]] Result<void*> SystemProc(const wchar_t* dll, const char* name);

} // namespace qrp::process
