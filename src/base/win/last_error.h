// A Win32 error at a named step: "<op> <path>: <system text>" (or "<op>: <system text>"), with
// the system's own wording and the code kept, so that IsNotExist and SystemCode see it. The
// Windows counterpart of ErrnoError; pass the code explicitly when anything may run between the
// failing call and this one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qrp::win {

[[nodiscard]] ErrorPtr LastError(std::string op, std::string path = {},
                                 DWORD code = ::GetLastError());

// FormatMessage's text for a Win32 error code, without the trailing line break.
[[nodiscard]] std::string ErrorText(DWORD code);

} // namespace qrp::win
