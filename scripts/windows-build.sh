#!/usr/bin/env bash
# Builds the Windows product: quorvane-rpa-plugin.exe for x86-64, cross-compiled with MinGW-w64
# (Release, every library linked statically, version resource), and its distribution archive.
#
#   scripts/windows-build.sh      -> build/windows-release/quorvane-rpa-plugin.exe
#                                    dist/quorvane-rpa-plugin-<version>-windows-x64.zip
#
# Installs what it needs from Debian's packages (windows/tools.sh) and builds the libraries once
# into a cache outside the clone (windows/build-deps.sh; QRP_WIN_DEPS_CACHE moves it), reused
# while the package versions stay the same. Checks that the executable imports only DLLs that
# ship with Windows and that its Version command runs under Wine. Exit status 0 on success.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. windows/tools.sh

if ! qrp_win_tools; then
  echo "windows-build: FAILED: cannot install the MinGW-w64, Wine and source packages" >&2
  exit 1
fi
scripts/seed-cache.sh qrp-windows-deps "${QRP_WIN_DEPS_CACHE:-/var/cache/qrp-windows-deps}" \
  "$(windows/build-deps.sh --key)"
prefix=$(windows/build-deps.sh)

build="${QRP_WIN_RELEASE_BUILD:-$root/build/windows-release}"
jobs="${QRP_JOBS:-$(nproc)}"
qrp_win_configure "$build" -DQRP_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DQRP_WERROR=ON -DQRP_BUILD_TESTS=OFF -DQRP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quorvane-rpa-plugin
exe="$build/quorvane-rpa-plugin.exe"
# The checks below find nothing wrong in a file that is not there.
if [[ ! -f $exe ]]; then
  echo "windows-build: FAILED: $exe was not built" >&2
  exit 1
fi

# Only DLLs that every Windows x64 installation carries in its system folder.
allowed='^(kernel32|advapi32|user32|shell32|ole32|ws2_32|crypt32|bcrypt|secur32|userenv|wtsapi32|msvcrt|ntdll|iphlpapi|normaliz|wldap32|mswsock)\.dll$'
bad=()
while read -r dll; do
  if ! [[ "${dll,,}" =~ $allowed ]]; then bad+=("$dll"); fi
done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
if ((${#bad[@]} > 0)); then
  echo "windows-build: FAILED: $exe imports DLLs that Windows does not ship: ${bad[*]}" >&2
  exit 1
fi
# Test kill points are compiled into test builds only.
if grep -q -a QRP_TEST_KILL_AT "$exe"; then
  echo "windows-build: FAILED: $exe carries the test kill points (QRP_TEST_KILL_AT)" >&2
  exit 1
fi
echo "windows-build: imports: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"

qrp_win_wine_env "$root/build"
# A server started on its own, so that none is left holding the captured output. One that is
# still running (wineboot has just made the prefix) holds none of our pipes either.
wineserver -p 2>/dev/null || true
version_json=$(wine "$exe" Version </dev/null)
wineserver -k 2>/dev/null || true
echo "windows-build: Version under Wine: $version_json"
version=$(sed -n 's/.*"product_version":"\([^"]*\)".*/\1/p' <<<"$version_json")
if [[ -z "$version" || "$version_json" != *'"name":"quorvane-rpa-plugin.exe"'* ]]; then
  echo "windows-build: FAILED: the Version command did not print the version record" >&2
  exit 1
fi

name="quorvane-rpa-plugin-$version-windows-x64"
stage="$build/dist/$name"
rm -rf "$stage"
mkdir -p "$stage/licenses" "$root/dist"
x86_64-w64-mingw32-strip -o "$stage/quorvane-rpa-plugin.exe" "$exe"
cp windows/dist/rpa_agent_plugin_cfg.json windows/dist/INSTALL.txt "$stage/"
cp "$prefix"/licenses/* "$stage/licenses/"
# Windows line ends for the texts a Windows administrator opens.
for f in "$stage/INSTALL.txt" "$stage/rpa_agent_plugin_cfg.json" "$stage"/licenses/*; do
  sed -i 's/\r$//; s/$/\r/' "$f"
done
rm -f "$root/dist/$name.zip"
(cd "$build/dist" && python3 -m zipfile -c "$root/dist/$name.zip" "$name")
echo "windows-build: $exe"
echo "windows-build: dist/$name.zip"
