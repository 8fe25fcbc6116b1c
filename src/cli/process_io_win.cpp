#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "base/win/scoped_handle.h"
#include "base/win/unicode.h"
#include "cli/process_io.h"

namespace qrp::cli {
void ConfigureAllocator() {}

void IgnoreBrokenPipe() {}

void SetFileCreationMask() {}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const win::ScopedLocalMemory owned(wide);
  if (wide == nullptr || count != argc) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(win::WideToUtf8(wide[i]));
  }
  return args;
}

void CloseStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
  if (std::freopen("NUL", "w", stdout) == nullptr) {
    return;
  }
}

} // namespace qrp::cli
