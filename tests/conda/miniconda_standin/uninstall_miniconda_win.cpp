// Stand-in for Miniconda's silent uninstaller on Windows (Uninstall-Miniconda3.exe), as the sh
// script of the POSIX tests behaves: run with exactly the one argument "/S" it removes the folder
// it lies in and exits 0; it exits 1 without removing anything when that folder holds a file
// named "fail-uninstall", and 2 on any other argument list.
//
// A running program cannot be deleted on Windows, but it can be renamed: it first moves itself
// beside the folder, where the test's temporary tree takes it away later.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 || std::wstring(argv[1]) != L"/S") {
    std::fprintf(stderr, "usage: Uninstall-Miniconda3.exe /S\n");
    return 2;
  }
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  const fs::path exe(std::wstring(self, n));
  const fs::path dir = exe.parent_path();
  if (fs::exists(dir / L"fail-uninstall")) {
    std::fprintf(stderr, "uninstall failed\n");
    return 1;
  }
  std::error_code ec;
  fs::rename(exe, dir.parent_path() / (L"uninstaller-" + std::to_wstring(GetCurrentProcessId())),
             ec);
  if (ec) {
    std::fprintf(stderr, "cannot move the uninstaller out: %s\n", ec.message().c_str());
    return 3;
  }
  fs::remove_all(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot remove the folder: %s\n", ec.message().c_str());
    return 3;
  }
  std::printf("Removed Miniconda3 from %ls\n", dir.c_str());
  return 0;
}
