// Prints the desktop its creator named in STARTUPINFO.lpDesktop ("(none)" when none), for the
// launch test of tests/process/startup_info_test_win.cpp.
#include <windows.h>

#include <cstdio>

int wmain() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  if (si.lpDesktop == nullptr || si.lpDesktop[0] == L'\0') {
    std::fputs("(none)\n", stdout);
  } else {
    char text[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, si.lpDesktop, -1, text, sizeof text - 1, nullptr, nullptr);
    std::printf("%s\n", text);
  }
  return 0;
}
