#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Safe to run twice: packages
# already present are left alone and apt is only asked when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev libcurl4-openssl-dev libarchive-dev libyaml-cpp-dev nlohmann-json3-dev
  libcli11-dev libboost-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv python3-pip python3-cryptography python3-yaml
  bzip2 curl ccache ninja-build clang-format-19 clang-tidy-19
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
