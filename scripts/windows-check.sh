#!/usr/bin/env bash
# The Windows check: every module's unit tests cross-compiled for Windows (MinGW-w64, the whole
# program's own CMake build against the cross-built libraries) and run under Wine, then the
# end-to-end tables of quorvane-rpa-plugin.exe under Wine (tests/wine), driven from Linux over the
# program's standard streams: with the Windows stand-ins of micromamba and python
# (test_wine_e2e), and with the real micromamba.exe 1.5.12 and 2.8.1 (test_wine_real, which also
# runs the stand-in's contract table against them).
#
# Installs what it needs (windows/tools.sh) and builds the libraries once into a cache outside
# the clone (windows/build-deps.sh), and micromamba.exe of each version once into another
# (scripts/build-micromamba-exe.sh; both versions at once, QRP_JOBS jobs each). Tests that meet a
# known limit of Wine are skipped by name, with the reason, from windows/wine-skips.txt, and
# counted as skipped. Packages that cannot be installed fail the check, as a failing test does.
# Exit status: 0 when every test passed, 1 otherwise.
#
#   scripts/windows-check.sh                       unit tests and end-to-end tables
#   QRP_WIN_UNIT=0 scripts/windows-check.sh        only the end-to-end tables (QRP_WIN_E2E=0: only
#                                                  the unit tests)
#   QRP_WIN_REAL_VERSIONS="2.8.1" ...              the real micromamba.exe versions of
#                                                  test_wine_real (default "1.5.12 2.8.1"; empty:
#                                                  none, its rows skip)
#   scripts/windows-check.sh --gtest_filter='CmdTest.*'   (arguments go to each unit-test program)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. windows/tools.sh

qrp_win_tools # ends the script with status 1 when a tool cannot be installed
scripts/seed-cache.sh qrp-windows-deps "${QRP_WIN_DEPS_CACHE:-/var/cache/qrp-windows-deps}" \
  "$(windows/build-deps.sh --key)"
prefix=$(windows/build-deps.sh)

# micromamba.exe of each version for test_wine_real, built (or taken from the cache) in the
# background while the unit tests are built and run: "VERSION=PATH,..." once all have ended.
real_versions="${QRP_WIN_REAL_VERSIONS-1.5.12 2.8.1}"
real_logs="$root/build/micromamba-exe"
real_pids=()
if [[ "${QRP_WIN_E2E:-1}" != 0 && -n "$real_versions" ]]; then
  mkdir -p "$real_logs"
  for v in $real_versions; do
    scripts/build-micromamba-exe.sh "$v" >"$real_logs/$v.path" 2>"$real_logs/$v.log" &
    real_pids+=($!)
  done
fi
# Waits for those builds; sets real_list, returns 1 when one failed (its log shown).
real_list=""
real_micromambas() {
  local v i=0 rc=0
  for v in $real_versions; do
    if wait "${real_pids[$i]}"; then
      real_list+="${real_list:+,}$v=$(cat "$real_logs/$v.path")"
    else
      echo "windows-check: FAILED: scripts/build-micromamba-exe.sh $v (see $real_logs/$v.log):" >&2
      tail -20 "$real_logs/$v.log" >&2
      rc=1
    fi
    i=$((i + 1))
  done
  return "$rc"
}

build="${QRP_WIN_BUILD:-$root/build/windows}"
jobs="${QRP_JOBS:-$(nproc)}"
qrp_win_configure "$build" -DQRP_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Debug -DQRP_WERROR=ON -DQRP_BUILD_TESTS=ON -DQRP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

qrp_win_wine_env "$root/build"
# One server for the whole run, started before any test so that no server process inherits the
# pipes of a program under test; stopped at the end so that nothing of the run stays behind.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# The prefix's services (winedevice, plugplay, ...) start with the first program and live on;
# started here, they hold /dev/null instead of the output pipes of the first test.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

# GoogleTest's negative filter from the skip list: "Suite.Name  reason" lines.
skips=$(sed -n 's/^\([A-Za-z0-9_*./]\+\)[[:space:]].*/\1/p' windows/wine-skips.txt | paste -sd: -)
if [[ -n "$skips" ]]; then
  echo "windows-check: skipped under Wine (windows/wine-skips.txt):"
  sed -n 's/^\([A-Za-z0-9_*./]\+\)[[:space:]]\+/  \1: /p' windows/wine-skips.txt
fi

passed=0
failed=0
skipped=0
listed=0
status=0
# The tests of a program (run in the folder given first, the command follows) that the skip list
# keeps from running: counted with the skipped ones of the summary line.
count_listed() {
  local n dir=$1
  shift
  [[ -n "$skips" ]] || return 0
  n=$(cd "$dir" && "$@" --gtest_list_tests --gtest_filter="$skips" 2>/dev/null | tr -d '\r' |
    grep -c '^  ' || true)
  listed=$((listed + ${n:-0}))
  skipped=$((skipped + ${n:-0}))
}
count() {
  local xml=$1 tests fails skips
  tests=$(sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)".*/\1/p' "$xml" | head -1)
  fails=$(sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)".*/\2/p' "$xml" | head -1)
  skips=$(grep -c 'result="skipped"' "$xml" || true)
  passed=$((passed + ${tests:-0} - ${fails:-0} - skips))
  failed=$((failed + ${fails:-0}))
  skipped=$((skipped + skips))
}

# The test programs run under Wine: one per module, all of them built above.
win_programs=(test_base test_cli test_conda test_config test_crypto test_executor test_files
  test_log test_process test_protocol test_rpa test_task test_web)

# A test program that prints nothing for this long is taken as hung (a test that waits for
# good, or a Windows process Wine never ends): it is ended with every process of the prefix and
# reported by the test it was running. No single test here runs that long.
silence="${QRP_WIN_SILENCE:-120}"

# Runs the command (after `out`) with its output into the file `out`, shown as it comes. Returns
# the command's exit status, or 124 when it fell silent: then the whole Wine prefix is stopped
# (a Windows process can outlive its wine loader) and its server started anew.
run_watched() {
  local out=$1 pid size last=-1 idle=0 rc=0
  shift
  : >"$out"
  "$@" >"$out" 2>&1 &
  pid=$!
  tail -f --pid="$pid" "$out" 2>/dev/null &
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    size=$(stat -c %s "$out")
    if [[ "$size" == "$last" ]]; then
      idle=$((idle + 1))
    else
      idle=0
      last=$size
    fi
    if ((idle >= silence)); then
      echo "windows-check: no output for ${silence} s, in: $(running_test "$out"); ending it" >&2
      kill "$pid" 2>/dev/null || true
      wineserver -k 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      wineserver -p
      wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
      return 124
    fi
  done
  wait "$pid" || rc=$?
  return "$rc"
}

# The test a GoogleTest output file shows as started and not finished.
running_test() {
  local t
  t=$(sed -n 's/\r$//; s/^\[ RUN      \] \(.*\)$/\1/p' "$1" | tail -1)
  if [[ -n "$t" ]] && ! grep -q "^\[ *\(OK\|FAILED\|SKIPPED\) *\] $t " "$1"; then
    echo "$t"
  else
    echo "(between tests)"
  fi
}

# Runs one GoogleTest program in `dir` (the command follows) and counts its results. A test that
# fails is run once more on its own: Wine now and then fails to start a process on a loaded
# machine ("Internal error" from CreateProcess). A program that hangs is run once more whole.
# The second run is reported by name; a test that fails or hangs twice fails the check.
retried=0
run_tests() {
  local t=$1 dir=$2 rc again n hung
  shift 2
  rm -f "$dir/$t.xml"
  set +e
  (cd "$dir" && run_watched "$dir/$t.out" "$@" --gtest_output="xml:$t.xml")
  rc=$?
  set -e
  if ((rc == 124)); then
    hung=$(running_test "$dir/$t.out")
    echo "windows-check: $t hung in $hung; running it once more" >&2
    rm -f "$dir/$t.xml"
    set +e
    (cd "$dir" && run_watched "$dir/$t.out" "$@" --gtest_output="xml:$t.xml")
    rc=$?
    set -e
    if ((rc == 124)); then
      echo "windows-check: $t hung twice, in $(running_test "$dir/$t.out")" >&2
      failed=$((failed + 1))
      status=1
      return
    fi
    echo "windows-check: $t: hung once (in $hung), ran to its end the second time"
    retried=$((retried + 1))
  fi
  if [[ ! -f "$dir/$t.xml" ]]; then
    echo "windows-check: $t wrote no results" >&2
    failed=$((failed + 1))
    status=1
    return
  fi
  count "$dir/$t.xml"
  if ((rc == 0)); then return; fi
  # Programs under Wine end their lines with CR LF.
  again=$(sed -n 's/\r$//; s/^\[  FAILED  \] \([^ ,]*\).* ([0-9]* ms)$/\1/p' "$dir/$t.out" | sort -u |
    paste -sd: -)
  if [[ -z "$again" ]] || ! (cd "$dir" && run_watched "$dir/$t.again.out" "$@" --gtest_filter="$again"); then
    status=1
    return
  fi
  n=$(tr ':' '\n' <<<"$again" | wc -l)
  echo "windows-check: $t: failed once, passed on the second run: $again"
  failed=$((failed - n))
  passed=$((passed + n))
  retried=$((retried + n))
}

if [[ "${QRP_WIN_UNIT:-1}" != 0 ]]; then
  export QRP_SOURCE_DIR="$root" QRP_BINARY_DIR="$build"
  for t in "${win_programs[@]}"; do
    exe=$(find "$build/tests" -name "$t.exe" | head -1)
    echo "windows-check: running $t.exe under Wine"
    # GoogleTest under Wine reads a path without a drive as relative: reports go beside the program.
    run_tests "$t" "$(dirname "$exe")" wine "$exe" --gtest_filter="*${skips:+-$skips}" "$@"
    # A filter given on the command line replaces the skip list's.
    if (($# == 0)); then
      count_listed "$(dirname "$exe")" wine "$exe"
    fi
  done
fi

if [[ "${QRP_WIN_E2E:-1}" != 0 ]]; then
  release="${QRP_WIN_RELEASE_BUILD:-$root/build/windows-release}"
  if [[ -f "$release/CMakeCache.txt" ]]; then
    cmake --build "$release" -j "$jobs" --target quorvane-rpa-plugin
  else
    QRP_WIN_RELEASE_BUILD="$release" scripts/windows-build.sh
  fi
  e2e="$root/build/wine-e2e"
  # The table's sandboxes lie where the plugin accepts its folders: Wine reads /tmp (mode 1777)
  # as writable by everyone and Windows knows no sticky bit, so a sandbox below it is refused.
  # A folder of root's own below folders of root's own (wherever the clone lies), instead.
  mkdir -p /var/cache/qrp-wine-e2e
  chmod 0755 /var/cache/qrp-wine-e2e
  wine_tmp=$(mktemp -d /var/cache/qrp-wine-e2e/run.XXXXXX)
  trap 'rm -rf "$wine_tmp"; wineserver -k 2>/dev/null || true' EXIT
  cmake -S "$root/tests/wine" -B "$e2e" -DCMAKE_BUILD_TYPE=Debug -DQRP_WERROR=ON >/dev/null
  cmake --build "$e2e" -j "$jobs"
  echo "windows-check: running the end-to-end table under Wine"
  TMPDIR="$wine_tmp" QRP_WIN_PLUGIN="$release/quorvane-rpa-plugin.exe" \
    QRP_WIN_STANDIN_DIR="$build/tests/fixtures/win" run_tests test_wine_e2e "$e2e" \
    "$e2e/test_wine_e2e" --gtest_filter="*${skips:+-$skips}"
  count_listed "$e2e" "$e2e/test_wine_e2e"

  if [[ -n "$real_versions" ]] && ! real_micromambas; then
    failed=$((failed + 1))
    status=1
  fi
  echo "windows-check: running the real micromamba.exe table under Wine (${real_list:-no versions})"
  TMPDIR="$wine_tmp" QRP_WIN_PLUGIN="$release/quorvane-rpa-plugin.exe" \
    QRP_WIN_STANDIN_DIR="$build/tests/fixtures/win" QRP_WIN_REAL_MICROMAMBA="$real_list" \
    run_tests test_wine_real "$e2e" "$e2e/test_wine_real" --gtest_filter="*${skips:+-$skips}"
  count_listed "$e2e" "$e2e/test_wine_real"
fi

echo "windows: $passed passed ($retried on a second run), $failed failed, $skipped skipped ($listed by windows/wine-skips.txt)"
exit "$status"
