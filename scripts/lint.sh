#!/usr/bin/env bash
# Format and lint checks, pinned to clang-format 19 and clang-tidy 19: every C++ file under src/
# and tests/ (and the benchmark and fuzz sources for format) must be formatted as .clang-format
# says, and clang-tidy (.clang-tidy) must find nothing in the folders of QRP_TIDY_DIRS ("src
# tests" by default). Files found clean before are not checked again (scripts/tidy.py keeps
# their keys in ~/.cache/qrp-tidy or QRP_TIDY_CACHE). Exit status 1 on any finding.
#
#   scripts/lint.sh            both checks
#   scripts/lint.sh format     only the format check
#   scripts/lint.sh tidy [re]  only clang-tidy, optionally on the files matching a regex
#   scripts/lint.sh fix        reformat in place
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
what="${1:-all}"
status=0

mapfile -t format_files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')

if [[ $what == fix ]]; then
  clang-format-19 -i "${format_files[@]}"
  exit 0
fi

if [[ $what == all || $what == format ]]; then
  if clang-format-19 --dry-run -Werror "${format_files[@]}"; then
    echo "lint: format: ${#format_files[@]} files clean"
  else
    echo "lint: format: files differ from .clang-format (scripts/lint.sh fix reformats them)" >&2
    status=1
  fi
fi

if [[ $what == all || $what == tidy ]]; then
  # A configured (not built) tree gives the compile commands; generated headers come from
  # configuring. GCC-only warning flags are unknown to clang and are not findings.
  build=build/lint
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQRP_WERROR=ON -DQRP_BUILD_BENCH=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  filter="${2:-}"
  read -ra dirs <<<"${QRP_TIDY_DIRS:-src tests}"
  # Windows sources and the Wine table (its own small project) are not in this build's commands.
  mapfile -t tidy_files < <(git ls-files "${dirs[@]/%//*.cpp}" |
    grep -Ev '_win(_test)?\.cpp$|^tests/(wine|fixtures/win)/' | grep -E "${filter:-.}" || true)
  if ((${#tidy_files[@]} > 0)); then
    log="$build/tidy.log"
    if scripts/tidy.py "$build" "${QRP_JOBS:-$(nproc)}" "${tidy_files[@]}" >"$log"; then
      echo "lint: tidy: ${#tidy_files[@]} files clean"
    else
      grep -E '(warning|error): ' "$log" | sort -u >&2 || tail -20 "$log" >&2
      echo "lint: tidy: findings above (full log: $log)" >&2
      status=1
    fi
  fi
fi
exit $status
