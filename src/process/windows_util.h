// Small Win32 helpers shared by the Windows launch and session code (defined on Windows only):
// UTF-8/UTF-16 conversion, the system's text for an error code, and entry points resolved from
// DLLs that are loaded from the system directory only (never from the current or the program's
// directory, where a planted DLL could be picked up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrp::process {

[[nodiscard]] std::wstring Utf8ToUtf16(std::string_view text);
[[nodiscard]] std::string Utf16ToUtf8(std::wstring_view text);
// FormatMessage's text for a Win32 error code, without the trailing line break.
[[nodiscard]] std::string WindowsErrorText(uint32_t code);
// An error "<op>: <system text>" that keeps the code (so that IsNotExist works).
[[nodiscard]] ErrorPtr WindowsError(std::string op, uint32_t code);
// The address of `name` in the system DLL `dll` (e.g. L"wtsapi32.dll"), loaded on first use;
// the loader's error when the DLL or the entry point is missing.
[[nodiscard]] Result<void*> SystemProc(const wchar_t* dll, const char* name);

} // namespace qrp::process
