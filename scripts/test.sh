#!/usr/bin/env bash
# The whole test suite: installs what is missing, configures, builds and runs every test.
#   scripts/test.sh            debug build, all tests, the real micromamba included
#   QRP_PRESET=asan scripts/test.sh   the same under Address and UB sanitizers (the plugin against
#                              the stand-in micromamba only: the real one adds nothing a sanitizer
#                              sees and its table takes minutes)
#
# The real micromamba versions in QRP_MICROMAMBA_VERSIONS (default "1.5.12 2.8.1", the last 1.x
# and the newest, with the upgrade between them; empty: none) are built from
# third_party/micromamba once into a cache (scripts/build-micromamba.sh) and the table
# tests/real_micromamba runs the plugin against each of them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
preset="${QRP_PRESET:-debug}"
jobs="${QRP_JOBS:-$(nproc)}"
default_versions="1.5.12 2.8.1"
[[ "$preset" == debug ]] || default_versions=""
real=()
for v in ${QRP_MICROMAMBA_VERSIONS-$default_versions}; do
  scripts/seed-cache.sh qrp-micromamba "${QRP_MICROMAMBA_CACHE:-/var/cache/qrp-micromamba}" \
    "$(scripts/build-micromamba.sh "$v" --key)"
  real+=("$v=$(scripts/build-micromamba.sh "$v")")
done
export QRP_REAL_MICROMAMBA
QRP_REAL_MICROMAMBA=$(IFS=,; echo "${real[*]}")

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
