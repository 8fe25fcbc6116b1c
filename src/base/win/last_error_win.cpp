// Win32 errors with FormatMessage's wording: the C++ library's message for system_category is
// not the system's text on every toolchain.
#include "base/win/last_error.h"

#include <system_error>

#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"

namespace qrp::win {

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const ScopedLocalMemory owned(buffer);
  if (n == 0 || buffer == nullptr) {
    return "Windows error " + std::to_string(code);
  }
  std::wstring text(buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return WideToUtf8(text);
}

ErrorPtr LastError(std::string op, std::string path, DWORD code) {
  std::string text = op;
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrorText(code);
  // The coded cause keeps the code for IsNotExist and SystemCode.
  return WrapError(std::move(text),
                   SystemError(std::move(op), std::move(path),
                               std::error_code(static_cast<int>(code), std::system_category())));
}

} // namespace qrp::win
