#!/usr/bin/env bash
# The Windows check: cross-compiles the base, log, process and executor modules and their Windows
# tests with MinGW-w64 (windows/CMakeLists.txt) and runs the tests under Wine.
#
# Installs what it needs from Debian's packages (MinGW-w64, Wine, the GoogleTest sources) and is
# safe to run twice. When the packages cannot be installed it skips with a message, except in CI
# (CI=true), where that is a failure. Exit status: 0 when every test passed (or skipped outside
# CI), 1 otherwise.
#
#   scripts/windows-check.sh                  build in build/windows, run both test programs
#   QRP_WIN_BUILD=/tmp/w scripts/windows-check.sh
#   scripts/windows-check.sh --gtest_filter='CmdTest.*'   (arguments go to each test program)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

packages=(cmake make g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "windows-check: installing ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! { $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; }; then
    if [[ "${CI:-}" == true ]]; then
      echo "windows-check: FAILED: cannot install ${missing[*]}" >&2
      exit 1
    fi
    echo "windows-check: SKIPPED: cannot install ${missing[*]} (MinGW-w64 and Wine are needed)" >&2
    exit 0
  fi
fi

build="${QRP_WIN_BUILD:-$root/build/windows}"
jobs="${QRP_JOBS:-$(nproc)}"
cmake -S "$root/windows" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$jobs" --target test_process test_executor

export WINEPREFIX="${QRP_WINEPREFIX:-$build/wineprefix}"
export WINEDEBUG=-all
# No .NET or browser engine prompts: console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "windows-check: creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi

passed=0
failed=0
skipped=0
status=0
cd "$build"
for t in test_process test_executor; do
  echo "windows-check: running $t.exe under Wine"
  rm -f "$t.xml"
  if ! timeout 900 wine "$t.exe" --gtest_output="xml:$t.xml" "$@"; then
    status=1
  fi
  if [[ -f "$t.xml" ]]; then
    tests=$(sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)".*/\1/p' "$t.xml" | head -1)
    fails=$(sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)".*/\2/p' "$t.xml" | head -1)
    skips=$(grep -c 'result="skipped"' "$t.xml" || true)
    passed=$((passed + ${tests:-0} - ${fails:-0} - skips))
    failed=$((failed + ${fails:-0}))
    skipped=$((skipped + skips))
  else
    echo "windows-check: $t.exe wrote no results" >&2
    failed=$((failed + 1))
    status=1
  fi
done
# Stop this prefix's Wine server so that nothing of the run stays behind.
wineserver -k 2>/dev/null || true

echo "windows: $passed passed, $failed failed, $skipped skipped"
exit "$status"
