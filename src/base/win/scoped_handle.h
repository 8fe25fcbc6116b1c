// An owned Win32 HANDLE, closed once with CloseHandle. Both null and INVALID_HANDLE_VALUE mean
// "no handle", since Win32 functions return one or the other on failure.
#pragma once

#include <windows.h>

#include "base/scoped_generic.h"

namespace qrp::win {

struct HandleTraits {
  static HANDLE InvalidValue() noexcept { return nullptr; }
  static bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Free(HANDLE h) noexcept { ::CloseHandle(h); }
};

using ScopedHandle = ScopedGeneric<HANDLE, HandleTraits>;

} // namespace qrp::win
