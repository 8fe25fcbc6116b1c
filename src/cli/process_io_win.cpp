#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/process_io.h"

namespace qrp::cli {
namespace {

std::string toUtf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) {
    return {};
  }
  std::string s(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

struct LocalFreer {
  void operator()(LPWSTR* p) const { ::LocalFree(p); }
};

} // namespace

void ConfigureAllocator() {}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalFreer> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!wide || count != argc) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(toUtf8(wide.get()[i]));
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
