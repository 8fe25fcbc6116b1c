#!/usr/bin/env bash
# The whole test suite: installs what is missing, configures, builds and runs every test.
#   scripts/test.sh            debug build, all tests
#   QRP_PRESET=asan scripts/test.sh   the same under Address and UB sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
preset="${QRP_PRESET:-debug}"
jobs="${QRP_JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
