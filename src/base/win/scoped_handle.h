// Owned Win32 handles, closed once: ScopedHandle with CloseHandle, ScopedFindHandle with
// FindClose, ScopedLocalMemory (what Win32 allocated for the caller) with LocalFree. Both null and
// INVALID_HANDLE_VALUE mean "no handle", since Win32 functions return one or the other on failure.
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

// A search handle of FindFirstFile(Ex)W, closed with FindClose.
struct FindHandleTraits {
  static HANDLE InvalidValue() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Free(HANDLE h) noexcept { ::FindClose(h); }
};

using ScopedFindHandle = ScopedGeneric<HANDLE, FindHandleTraits>;

// Memory a Win32 function allocated for the caller (security descriptors, SID and message
// texts, argument vectors), freed with LocalFree.
struct LocalMemoryTraits {
  static HLOCAL InvalidValue() noexcept { return nullptr; }
  static bool IsValid(HLOCAL p) noexcept { return p != nullptr; }
  static void Free(HLOCAL p) noexcept { ::LocalFree(p); }
};

using ScopedLocalMemory = ScopedGeneric<HLOCAL, LocalMemoryTraits>;

} // namespace qrp::win
