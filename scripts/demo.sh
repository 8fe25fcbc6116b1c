#!/usr/bin/env bash
# The plugin's main job, start to finish, on this machine:
#   1. installs missing build dependencies (scripts/install-deps.sh) and builds the plugin;
#   2. lays out a sandbox: the agent's key pair with its encrypted private key and password
#      file, the agent core configuration and the plugin configuration;
#   3. serves the stand-in micromamba archive on 127.0.0.1 and sends an install request;
#   4. runs the sample bot in examples/hello_bot and prints its decoded result files and the
#      output it printed.
# Everything goes through the agent simulator (tools/agent-sim), which starts the plugin the way
# the agent does. Nothing is downloaded from the internet.
#
#   scripts/demo.sh                 sandbox in a new temporary folder, removed at the end
#   QRP_SANDBOX=DIR scripts/demo.sh keep the sandbox in DIR (logs in DIR/logs)
#   QRP_PRESET=debug scripts/demo.sh build with another CMake preset (default release)
#   QRP_BUILD_DIR=DIR scripts/demo.sh  use an already configured build folder instead
#   QRP_JOBS=N                      parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${QRP_PRESET:-release}"
python=/usr/bin/python3 # Debian's interpreter, with the cryptography package

step() { printf '\n==> %s\n' "$*"; }

step "Installing missing dependencies"
scripts/install-deps.sh

jobs="${QRP_JOBS:-$(nproc)}"
if [[ -n "${QRP_BUILD_DIR:-}" ]]; then
  step "Building the plugin in $QRP_BUILD_DIR"
  cmake --build "$QRP_BUILD_DIR" --target quorvane-rpa-plugin -j "$jobs"
  plugin="$(cd "$QRP_BUILD_DIR" && pwd)/quorvane-rpa-plugin"
else
  step "Building the plugin (preset $preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target quorvane-rpa-plugin -j "$jobs"
  plugin="$PWD/build/$preset/quorvane-rpa-plugin"
fi

if [[ -n "${QRP_SANDBOX:-}" ]]; then
  sandbox="$QRP_SANDBOX"
else
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  sandbox="$tmp/sandbox"
fi
sim() { "$python" tools/agent-sim "$@" --plugin "$plugin" --sandbox "$sandbox"; }

step "Laying out the sandbox in $sandbox"
sim init

step "Install request: micromamba (stand-in) from 127.0.0.1, then the base environment"
sim install

step "Execute request: examples/hello_bot with examples/hello_bot/inputs.json"
sim execute --script examples/hello_bot/app.py \
  --conda-file examples/hello_bot/conda.yaml \
  --inputs @examples/hello_bot/inputs.json

if [[ -n "${QRP_SANDBOX:-}" ]]; then
  printf '\nDone. The sandbox %s stays; install the real micromamba in it, check and run your own bot:\n' "$sandbox"
  box="$sandbox"
else
  box="$PWD/.agent-sim"
  printf '\nDone (the demo'"'"'s sandbox was temporary). Your own sandbox stays in %s:\n' "$box"
fi
printf '  tools/agent-sim install --micromamba real --plugin %s --sandbox %s\n' "$plugin" "$box"
printf '  tools/agent-sim check --script YOUR_BOT.py --conda-file conda.yaml --sandbox %s\n' "$box"
printf '  tools/agent-sim execute --script YOUR_BOT.py --conda-file conda.yaml --plugin %s --sandbox %s\n' \
  "$plugin" "$box"
printf '  tools/agent-sim runs --sandbox %s      # answer, log and timeline of each run\n' "$box"
printf 'docs/bot-kit.md leads you from nothing to a bot on the real micromamba.\n'
