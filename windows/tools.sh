# Sourced by the Windows scripts: installs the cross compiler, Wine and what the dependency build
# needs from Debian's packages, and the deb-src lines that `apt-get source` reads. Safe to run
# twice. While another process holds apt's or dpkg's lock (unattended upgrades, another build)
# qrp_win_tools waits for it, up to QRP_APT_LOCK_WAIT seconds (default 900). When a package is
# still missing afterwards it names what is missing and ends the calling script with status 1:
# a check without its tools fails, it never passes.

qrp_win_packages=(cmake make ninja-build ccache g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest
  dpkg-dev curl ca-certificates python3 libboost-dev nlohmann-json3-dev libcli11-dev)

qrp_win_sudo() {
  if [[ $(id -u) -ne 0 ]]; then sudo "$@"; else "$@"; fi
}

# Debian's source packages, for the Debian suites this machine already uses.
qrp_win_deb_src() {
  local list=/etc/apt/sources.list.d/qrp-deb-src.sources
  if [[ -f $list ]] || grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 1
  fi
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "windows: adding Debian's source package lines ($list)" >&2
  qrp_win_sudo tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
}

# apt-get with waits for the locks: dpkg's (install) through DPkg::Lock::Timeout, and the package
# lists' (update), which that setting does not cover everywhere, by trying again while another
# process holds it.
qrp_win_apt() {
  local wait="${QRP_APT_LOCK_WAIT:-900}" start=$SECONDS out rc
  while :; do
    rc=0
    out=$(qrp_win_sudo apt-get -o DPkg::Lock::Timeout="$wait" "$@" 2>&1) || rc=$?
    if ((rc == 0)); then
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to lock|is another process using it' <<<"$out" ||
      ((SECONDS - start >= wait)); then
      echo "$out" >&2
      return "$rc"
    fi
    echo "windows: apt's lock is held by another process; waiting" >&2
    sleep 10
  done
}

# The packages of the list that are not installed, one a line.
qrp_win_missing() {
  local p
  for p in "${qrp_win_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

qrp_win_tools() {
  local missing=() updated=0
  export DEBIAN_FRONTEND=noninteractive
  if qrp_win_deb_src; then
    qrp_win_apt update -q >/dev/null || qrp_win_fail "apt-get update failed"
    updated=1
  fi
  mapfile -t missing < <(qrp_win_missing)
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  echo "windows: installing ${missing[*]}" >&2
  if ((updated == 0)); then
    qrp_win_apt update -q >/dev/null || qrp_win_fail "apt-get update failed"
  fi
  qrp_win_apt install -y -q --no-install-recommends "${missing[@]}" >/dev/null ||
    qrp_win_fail "apt-get install ${missing[*]} failed"
  mapfile -t missing < <(qrp_win_missing)
  if ((${#missing[@]} > 0)); then
    qrp_win_fail "still not installed: ${missing[*]}"
  fi
}

# Ends the calling script: the tools are missing, so nothing it checks can pass.
qrp_win_fail() {
  echo "windows: FAILED: cannot install the MinGW-w64, Wine and source packages: $*" >&2
  exit 1
}

# A Wine prefix of its own for a build folder; console programs need neither .NET nor a browser.
qrp_win_wine_env() {
  export WINEPREFIX="${QRP_WINEPREFIX:-$1/wineprefix}"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "windows: creating the Wine prefix $WINEPREFIX" >&2
    wineboot -i >/dev/null 2>&1 || true
    # The server wineboot started lingers a few seconds; a caller's own server must not meet it.
    wineserver -w 2>/dev/null || true
  fi
}

# Configures a Windows build of the program with Ninja, so that ccache (which the top CMake file
# puts in front of the compiler for Ninja builds) serves the MinGW objects across runs and clones.
# A build folder left by another generator is made anew.
qrp_win_configure() {
  local build=$1
  shift
  if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
    rm -rf "$build"
  fi
  cmake -G Ninja -S "$(pwd)" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-toolchain.cmake" \
    -DCMAKE_PROJECT_INCLUDE="$(pwd)/cmake/mingw-static.cmake" "$@" >/dev/null
}
