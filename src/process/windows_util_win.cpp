// Win32 helpers: text conversion, error texts, system-directory DLL entry points.
#include "process/windows_util.h"

#include <windows.h>

#include <map>
#include <mutex>

namespace qrp::process {

std::wstring Utf8ToUtf16(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string Utf16ToUtf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::string WindowsErrorText(uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    return "Windows error " + std::to_string(code);
  }
  std::wstring text(buffer, n);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return Utf16ToUtf8(text);
}

ErrorPtr WindowsError(std::string op, uint32_t code) {
  // SystemError keeps the code for IsNotExist; its text is replaced by the system's own wording,
  // which the C++ library does not give for Windows codes on every toolchain.
  ErrorPtr coded =
      SystemError(op, "", std::error_code(static_cast<int>(code), std::system_category()));
  return WrapError(op + ": " + WindowsErrorText(code), coded);
}

Result<void*> SystemProc(const wchar_t* dll, const char* name) {
  static std::mutex guard;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(guard);
  HMODULE& module = loaded[dll];
  if (module == nullptr) {
    module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      return Fail(WindowsError("load " + Utf16ToUtf8(dll), GetLastError()));
    }
  }
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) {
    return Fail(WindowsError(std::string("find ") + name, GetLastError()));
  }
  return reinterpret_cast<void*>(proc);
}

} // namespace qrp::process
