// System-directory DLL entry points.
#include "process/windows_util.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "base/win/last_error.h"
#include "base/win/unicode.h"

namespace qrp::process {

Result<void*> SystemProc(const wchar_t* dll, const char* name) {
  static std::mutex guard;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(guard);
  HMODULE& module = loaded[dll];
  if (module == nullptr) {
    module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      const DWORD code = GetLastError();
      return Fail(win::LastError("load " + win::WideToUtf8(dll), {}, code));
    }
  }
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) {
    const DWORD code = GetLastError();
    return Fail(win::LastError(std::string("find ") + name, {}, code));
  }
  return reinterpret_cast<void*>(proc);
}

} // namespace qrp::process
