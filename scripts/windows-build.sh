#!/usr/bin/env bash
# Builds the Windows product: quorvane-rpa-plugin.exe for x86-64, cross-compiled with MinGW-w64
# (Release, every library linked statically, version resource), and its distribution archive.
#
#   scripts/windows-build.sh      -> build/windows-release/quorvane-rpa-plugin.exe
#                                    dist/quorvane-rpa-plugin-<version>-windows-x64.zip
#                                    dist/quorvane-rpa-plugin-<version>-windows-x64.zip.sha256
#
# The zip holds one folder: the stripped program, the sample configuration, INSTALL.txt, the two
# test requests, the library licenses and SHA256SUMS (the digest of every other file). The script
# unpacks it again and checks that it holds exactly those files and that each matches
# SHA256SUMS, then sets the package up under Wine as INSTALL.txt says and sends the requests it
# names (QRP_WIN_PACKAGE_CHECK=0 leaves that last part out).
#
# Installs what it needs from Debian's packages (windows/tools.sh) and builds the libraries once
# into a cache outside the clone (windows/build-deps.sh; QRP_WIN_DEPS_CACHE moves it), reused
# while the package versions stay the same. Checks that the executable imports only DLLs that
# ship with Windows and that its Version command runs under Wine. Exit status 0 on success.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. windows/tools.sh

qrp_win_tools # ends the script with status 1 when a tool cannot be installed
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
mkdir -p "$stage/licenses" "$stage/requests" "$root/dist"
x86_64-w64-mingw32-strip -o "$stage/quorvane-rpa-plugin.exe" "$exe"
cp windows/dist/rpa_agent_plugin_cfg.json windows/dist/INSTALL.txt "$stage/"
cp windows/dist/requests/*.http "$stage/requests/"
cp "$prefix"/licenses/* "$stage/licenses/"
# Windows line ends for the texts a Windows administrator opens and the requests (HTTP wants
# CR LF anyway).
for f in "$stage/INSTALL.txt" "$stage/rpa_agent_plugin_cfg.json" "$stage"/requests/* \
  "$stage"/licenses/*; do
  sed -i 's/\r$//; s/$/\r/' "$f"
done
# The digest of every other file, in the form sha256sum -c and INSTALL.txt's PowerShell read.
(cd "$stage" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs -d '\n' sha256sum >SHA256SUMS)
rm -f "$root/dist/$name.zip" "$root/dist/$name.zip.sha256"
(cd "$build/dist" && python3 -m zipfile -c "$root/dist/$name.zip" "$name")
(cd "$root/dist" && sha256sum "$name.zip" >"$name.zip.sha256")

# The archive as an administrator gets it: exactly the files INSTALL.txt lists, each matching
# SHA256SUMS, which lists every other file once.
check_zip() {
  local zip=$1 out got want
  out=$(mktemp -d)
  python3 -m zipfile -e "$zip" "$out"
  if [[ ! -d "$out/$name" ]] || [[ $(ls -A "$out") != "$name" ]]; then
    echo "windows-build: FAILED: $zip does not hold the one folder $name" >&2
    return 1
  fi
  got=$(cd "$out/$name" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  want=$( (printf '%s\n' quorvane-rpa-plugin.exe rpa_agent_plugin_cfg.json INSTALL.txt SHA256SUMS \
    requests/check.http requests/install.http
    (cd "$prefix/licenses" && ls -A | sed 's|^|licenses/|')) | LC_ALL=C sort)
  if [[ "$got" != "$want" ]]; then
    echo "windows-build: FAILED: $zip holds other files than expected:" >&2
    diff <(echo "$want") <(echo "$got") >&2 || true
    return 1
  fi
  if [[ $(cut -d' ' -f3- "$out/$name/SHA256SUMS") != $(grep -vx SHA256SUMS <<<"$got") ]]; then
    echo "windows-build: FAILED: SHA256SUMS does not list every other file of the package once" >&2
    return 1
  fi
  if ! (cd "$out/$name" && sha256sum --quiet --strict -c SHA256SUMS); then
    echo "windows-build: FAILED: a file of $zip does not match SHA256SUMS" >&2
    return 1
  fi
  echo "$out/$name"
}
unpacked=$(check_zip "$root/dist/$name.zip")
echo "windows-build: $name.zip: $(wc -l <"$unpacked/SHA256SUMS") files, each matching SHA256SUMS"

# The package works as INSTALL.txt sets it up: in a Wine prefix of its own, the folders and the
# agent's files of "Installing" (an agent key made for the tests), the package copied to
# R\plugins\rpa, then the request of step 6, an uninstall request (its answer passes the folder
# check of every shipped folder) and the command-line uninstall mode.
check_install() {
  local wp=$build/package-check-prefix r out key pw
  rm -rf "$wp"
  (
    export WINEPREFIX=$wp WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
    r="$wp/drive_c/Program Files/Orlentvaxis"
    mkdir -p "$r/config" "$r/log" "$r/plugins/rpa"
    cp -r "$unpacked"/. "$r/plugins/rpa/"
    key="$root/tests/crypto/fixtures/python_cryptography"
    python3 -c 'import json, sys; print(json.dumps({"PrivateKey": open(sys.argv[1]).read()}))' \
      "$key/agent_key.pem" >"$r/config/quorvane_agent_core_cfg.json"
    cp "$key/agent_key_password" "$r/config/rpa_agent_key_password"
    cd "$r/plugins/rpa"
    wineserver -p 2>/dev/null || true
    trap 'wineserver -k 2>/dev/null || true' EXIT
    out=$(wine quorvane-rpa-plugin.exe rpa_agent_plugin_cfg.json <requests/check.http 2>/dev/null)
    if [[ "$out" != "HTTP/1.1 404"* || "$out" != *ErrInvalidPluginPath* ]]; then
      echo "windows-build: FAILED: the request of INSTALL.txt step 6 was answered: $out" >&2
      exit 1
    fi
    out=$(printf 'POST /rpa/uninstall HTTP/1.1\r\nContent-Length: 0\r\n\r\n' |
      wine quorvane-rpa-plugin.exe rpa_agent_plugin_cfg.json 2>/dev/null)
    if [[ "$out" != "HTTP/1.1 200"* ]]; then
      echo "windows-build: FAILED: an uninstall request with the shipped folders: $out" >&2
      exit 1
    fi
    if ! wine quorvane-rpa-plugin.exe - - uninstallconda </dev/null >/dev/null 2>&1; then
      echo "windows-build: FAILED: quorvane-rpa-plugin.exe - - uninstallconda did not exit 0" >&2
      exit 1
    fi
  ) || return 1
  rm -rf "$wp"
}
if [[ "${QRP_WIN_PACKAGE_CHECK:-1}" != 0 ]]; then
  check_install
  echo "windows-build: the package answers as INSTALL.txt says (under Wine)"
fi
rm -rf "$(dirname "$unpacked")"
echo "windows-build: $exe"
echo "windows-build: dist/$name.zip ($(cut -d' ' -f1 "$root/dist/$name.zip.sha256"))"
