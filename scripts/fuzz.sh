#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under Address and UB sanitizers and runs
# each one over its seed corpus fuzz/corpus/<target>/ (with the token list fuzz/dict/ holds for
# its format) for the given time. Installs clang 19 when it is missing.
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh 15              every target, 15 s each (the CI smoke run)
#   scripts/fuzz.sh 300 pem_fuzz    one target for five minutes
#
# Fails when any target crashes, leaks, hangs (20 s for one input) or trips a sanitizer; the
# input that did it is left in build/fuzz/artifacts/. Such an input belongs in
# fuzz/corpus/<target>/: every run replays the seeds first, so a fault found once stays found
# until it is fixed. Inputs found along the way go to build/fuzz/corpus/, never into the seed
# folders. Environment: QRP_FUZZ_BUILD (build folder, default build/fuzz), QRP_JOBS (parallel
# compile jobs, default all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [seconds per target] [target...]" >&2
  exit 2
fi

# Debian 12's clang 14 cannot compile libstdc++ 12's <expected>; clang 19 can. llvm-19 brings
# the symbolizer that puts source lines into the reports.
clang_packages=(clang-19 libclang-rt-19-dev llvm-19)
missing=()
for p in "${clang_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
scripts/install-deps.sh

build="${QRP_FUZZ_BUILD:-build/fuzz}"
jobs="${QRP_JOBS:-$(nproc)}"
flags="-O1 -gline-tables-only -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
flags+=" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B "$build" "${generator[@]}" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DQRP_BUILD_FUZZ=ON -DQRP_BUILD_TESTS=OFF -DQRP_BUILD_BENCH=OFF -DQRP_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi

# Reports name source lines when a symbolizer is at hand.
for s in llvm-symbolizer-19 llvm-symbolizer llvm-symbolizer-14; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}"
    break
  fi
done
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  seeds="fuzz/corpus/$t"
  found="$build/corpus/$t"
  mkdir -p "$found"
  corpora=("$found")
  if [[ -d "$seeds" ]]; then corpora+=("$seeds"); fi
  dict=()
  case "$t" in
    task_input_fuzz | config_fuzz) dict=(-dict=fuzz/dict/json.dict) ;;
    *) if [[ -f "fuzz/dict/$t.dict" ]]; then dict=(-dict="fuzz/dict/$t.dict"); fi ;;
  esac
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" "${corpora[@]}" \
    >"$build/$t.log" 2>&1; then
    failed+=("$t")
    # The report's head and the input that caused it; a stack overflow repeats its frames, so
    # a frame already shown is dropped.
    log="$build/$t.log"
    first=$(grep -n -m1 -E '^==[0-9]+== ?ERROR|runtime error:' "$log" | cut -d: -f1)
    sed -n "${first:-1},\$p" "$log" |
      awk '/^ *#[0-9]+ 0x/ { k = $0; sub(/^ *#[0-9]+ 0x[0-9a-f]+/, "", k); if (seen[k]++) next } { print }' |
      head -n 40
    grep -E '^Test unit written' "$log" || true
    echo "== $t FAILED (full log: $build/$t.log; input: $build/artifacts/$t-*)"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/$t.log" || true
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
