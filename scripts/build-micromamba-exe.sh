#!/usr/bin/env bash
# Cross-builds the real micromamba.exe of a given release for Windows x86-64 with Debian's
# MinGW-w64 (GCC, posix threads), linked fully statically, from the sources in
# third_party/micromamba, for the Wine tests that need the program itself rather than a stand-in.
# It is a test fixture, not something to ship: it runs on msvcrt.dll instead of UCRT and carries
# the local patches of third_party/micromamba/windows/.
#
#   scripts/build-micromamba-exe.sh VERSION         VERSION: 1.5.12 or 2.8.1; prints the path of
#                                                   micromamba.exe on standard output (builds it
#                                                   if needed)
#   scripts/build-micromamba-exe.sh VERSION --key   print only the cache key
#
# Installs what the project's Windows build installs (windows/tools.sh), checks every vendored
# tarball against third_party/micromamba/SHA256SUMS and applies the patches of
# third_party/micromamba/windows/ (each names its reason on its first line). Takes OpenSSL, bzip2
# and MinGW's zlib from the project's Windows library cache (windows/build-deps.sh); builds zstd,
# msgpack-c, curl (Schannel; HTTP, HTTPS and FILE) and libarchive (zstd, bzip2, zlib) from
# Debian's source packages, and for 1.5.12 also fmt 9, spdlog 1.10 and yaml-cpp 0.7 (with
# Debian's installed tl-expected 1.0 header), as the Linux build takes them from Debian.
#
# Cache, outside the clone: /var/cache/qrp-micromamba-exe, or $QRP_MICROMAMBA_EXE_CACHE.
#   <VERSION>-<hash>/micromamba.exe   the stripped program, with .complete, versions.txt (the key's
#                                     text) and build-time.txt beside it; nothing else is kept
#   common-<hash>/                    the C libraries both versions link, kept only while a
#                                     version's program is still to be built from it
#   <key>.log                         the build log; <key>.work the build folder while it runs
# The key is made of the version, the digests of the tarballs and patches used, this script's
# text, the Windows library cache's key and the versions of the cross compiler, CMake, Ninja and
# the Debian source packages, so a machine that built it once reuses it until one of those
# changes. An interrupted build leaves an entry without .complete, which the next run deletes and
# builds again. Before a build, scripts/seed-cache.sh may fill the entry from a seed folder.
# QRP_JOBS sets the build jobs (default: nproc). Progress goes to standard error.
set -euo pipefail

# The whole script is one block, read before any of it runs, so that editing the file while a
# build is running cannot change what that build does.
{
usage() { echo "usage: $0 1.5.12|2.8.1 [--key]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
version="$1"
case "$version" in 1.5.12 | 2.8.1) ;; *) usage ;; esac
[[ $# -eq 1 || "$2" == --key ]] || usage
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
self="$here/$(basename "${BASH_SOURCE[0]}")"
root="$(cd "$here/.." && pwd)"
vendor="$root/third_party/micromamba"
patches="$vendor/windows"
cache_root="${QRP_MICROMAMBA_EXE_CACHE:-/var/cache/qrp-micromamba-exe}"
jobs="${QRP_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix

say() { echo "build-micromamba-exe $version: $*" >&2; }

# The tarballs of third_party/micromamba, the Debian source packages (a pinned version where the
# mirror no longer serves the newest one's files) and the patch prefixes of each part.
common_tarballs=(reproc-14.2.5.tar.gz CLI11-2.5.0.tar.gz)
common_debian=(libzstd=1.5.4+dfsg2-5 msgpack-c curl libarchive)
case "$version" in
  2.8.1)
    tarballs=(mamba-2.8.1.tar.gz libsolv-0.7.39.tar.gz expected-1.3.1.tar.gz fmt-12.1.0.tar.gz
      spdlog-1.16.0.tar.gz yaml-cpp-0.8.0.tar.gz simdjson-3.13.0.tar.gz)
    debian=()
    patch_sets=(mamba-2.8.1 libsolv-0.7.39)
    other=1.5.12
    ;;
  1.5.12)
    tarballs=(mamba-micromamba-1.5.12.tar.gz libsolv_0.7.23.orig.tar.gz
      libsolv_0.7.23-1+deb12u1.debian.tar.xz libsolv_0.7.23-1+deb12u1.dsc)
    debian=(fmtlib spdlog yaml-cpp)
    patch_sets=(mamba-1.5.12 libsolv-0.7.23)
    other=2.8.1
    ;;
esac

(cd "$root" && . windows/tools.sh && qrp_win_tools) ||
  { say "FAILED: cannot install the MinGW-w64, Wine and source packages"; exit 1; }
# tl-expected 1.0 (1.5.12) is header-only and the mirror serves no source of it: Debian's header.
if ! dpkg-query -W -f='${Status}' libexpected-dev 2>/dev/null | grep -q 'install ok installed'; then
  say "installing libexpected-dev"
  DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libexpected-dev >/dev/null
fi

# Prints "<digest>  <file>" for each file after checking it against SHA256SUMS.
verified_digests() {
  local f want got
  for f in "$@"; do
    want=$(awk -v f="$f" '$2 == f || $2 == "*" f { print $1 }' "$vendor/SHA256SUMS")
    if [[ -z "$want" ]]; then
      say "FAILED: $f is not listed in $vendor/SHA256SUMS"
      exit 1
    fi
    if [[ ! -f "$vendor/$f" ]]; then
      say "FAILED: $vendor/$f is missing"
      exit 1
    fi
    got=$(sha256sum "$vendor/$f" | cut -d' ' -f1)
    if [[ "$got" != "$want" ]]; then
      say "FAILED: SHA-256 of $f is $got, SHA256SUMS says $want; refusing to build from it"
      exit 1
    fi
    echo "$want  $f"
  done
}

package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }
# The version apt-get source fetches (the pinned one for package=version).
source_version() {
  if [[ "$1" == *=* ]]; then
    echo "$1"
    return
  fi
  local v
  v=$(apt-get source --print-uris -q "$1" 2>/dev/null |
    sed -n "s|^'[^']*/[^/_']*_\([^']*\)\.dsc'.*|\1|p" | head -1 | sed 's/%7e/~/gI; s/%2b/+/gI')
  if [[ -z "$v" ]]; then
    say "FAILED: no source package for $1 (are deb-src lines configured?)"
    exit 1
  fi
  echo "$1=$v"
}
patch_files() { # patch-set prefixes: their patch files, in the order they are applied
  local p f
  for p in "$@"; do
    for f in "$patches/$p"-*.patch; do [[ -f "$f" ]] && echo "$f"; done
  done
  return 0
}

deps_key=$(cd "$root" && windows/build-deps.sh --key)
common_text() {
  echo "micromamba-exe-common"
  verified_digests "${common_tarballs[@]}"
  sha256sum "$patches/WinReg.hpp" | sed "s|  .*/|  |"
  local p
  for p in "${common_debian[@]}"; do source_version "$p"; done
  echo "windows-deps=$deps_key"
  for p in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 cmake \
    ninja-build nlohmann-json3-dev; do
    echo "$p=$(package_version "$p")"
  done
  sha256sum "$self" | cut -d' ' -f1
}
common_key="common-$(common_text | sha256sum | cut -c1-16)"
key_text() {
  echo "micromamba-exe=$version"
  echo "$common_key"
  verified_digests "${tarballs[@]}"
  local f p
  while read -r f; do sha256sum "$f" | sed "s|  .*/|  |"; done < <(patch_files "${patch_sets[@]}")
  for p in "${debian[@]}"; do source_version "$p"; done
  [[ "$version" == 1.5.12 ]] && echo "libexpected-dev=$(package_version libexpected-dev)"
  sha256sum "$self" | cut -d' ' -f1
}
key_body=$(key_text)
key="$version-$(sha256sum <<<"$key_body" | cut -c1-16)"
if [[ "${2:-}" == --key ]]; then
  echo "$key"
  exit 0
fi

entry="$cache_root/$key"
mkdir -p "$cache_root"
# One lock per entry: the two versions may build at once, and wait for each other only while
# the C libraries they share are built.
exec 9>"$cache_root/$key.lock"
flock 9
if [[ ! -f "$entry/.complete" ]]; then
  if [[ -x "$root/scripts/seed-cache.sh" ]]; then
    "$root/scripts/seed-cache.sh" "$cache_root" "$key" || true
  fi
fi
if [[ -f "$entry/.complete" && -f "$entry/micromamba.exe" ]]; then
  echo "$entry/micromamba.exe"
  exit 0
fi

work="$cache_root/$key.work"
log="$cache_root/$key.log"
rm -rf "$work" "$entry"
mkdir -p "$work/src" "$work/build" "$work/debsrc"
: >"$log"
start=$(date +%s)
say "building into $entry with $jobs jobs (log: $log); this takes several minutes"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

log_to="$log"
run() { "$@" >>"$log_to" 2>&1 || { say "FAILED: $* (see $log_to)"; tail -40 "$log_to" >&2; exit 1; }; }

unpack_vendor() { # tarball folder (checked above against SHA256SUMS)
  rm -rf "$work/src/$2"
  mkdir -p "$work/src/$2"
  tar -xf "$vendor/$1" -C "$work/src/$2" --strip-components=1
}
apply_patches() { # patch-set folder
  local p
  while read -r p; do
    echo "applying $(basename "$p")" >>"$log_to"
    run patch -d "$work/src/$2" -p1 -i "$p"
  done < <(patch_files "$1")
}
# A Debian source package with Debian's patches applied; package=VERSION pins one.
unpack_debian() { # package[=version] folder
  local dl="$work/debsrc/${1%%=*}"
  rm -rf "$dl" "$work/src/$2"
  mkdir -p "$dl"
  (cd "$dl" && apt-get source -q --download-only "$1") >>"$log_to" 2>&1 ||
    { say "FAILED: apt-get source $1 (see $log_to)"; exit 1; }
  run dpkg-source --no-check -x "$(ls "$dl"/*.dsc | head -1)" "$work/src/$2"
}

# toolchain PREFIX...: a CMake toolchain file that searches the given prefixes, first to last.
toolchain() {
  local file="$work/toolchain-$(basename "$1").cmake"
  cat >"$file" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $* /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
EOF
  echo "$file"
}
opt="-O2 -g0"
# cbuild INSTALL-PREFIX TOOLCHAIN SEARCH-PATH source-folder build-folder cmake-arguments...
cbuild() {
  local prefix=$1 tc=$2 search=$3 src=$4 bld=$5
  shift 5
  rm -rf "$bld"
  run cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$search" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_C_FLAGS_RELEASE="$opt -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG" "$@"
  run nice cmake --build "$bld" -j "$jobs"
  run cmake --install "$bld"
}

# === The C libraries of both versions: common-<hash> ============================================
build_common() {
  local PC=$1 cwork=$2 winprefix tc
  mkdir -p "$PC/include" "$PC/lib" "$cwork"
  local work=$cwork
  mkdir -p "$work/src" "$work/build" "$work/debsrc"
  tc=$(toolchain "$PC" "$PC")
  say "C libraries: OpenSSL, bzip2 and zlib of the Windows library cache"
  winprefix=$(cd "$root" && windows/build-deps.sh 2>>"$log_to")
  cp -r "$winprefix/include/openssl" "$PC/include/"
  cp "$winprefix/lib/libssl.a" "$winprefix/lib/libcrypto.a" "$PC/lib/"
  cp "$winprefix/include/zlib.h" "$winprefix/include/zconf.h" "$winprefix/include/bzlib.h" \
    "$PC/include/"
  cp "$winprefix/lib/libz.a" "$winprefix/lib/libbz2.a" "$PC/lib/"
  # nlohmann-json: Debian's headers and CMake files, as the project's prefix has them.
  cp -r /usr/include/nlohmann "$PC/include/"
  mkdir -p "$PC/share/cmake/nlohmann_json"
  cp /usr/share/cmake/nlohmann_json/*.cmake "$PC/share/cmake/nlohmann_json/"

  say "C libraries: zstd"
  unpack_debian "${common_debian[0]}" zstd
  cbuild "$PC" "$tc" "$PC" "$work/src/zstd/build/cmake" "$work/build/zstd" \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON

  say "C libraries: msgpack-c"
  unpack_debian msgpack-c msgpack
  cbuild "$PC" "$tc" "$PC" "$work/src/msgpack" "$work/build/msgpack" -DMSGPACK_BUILD_TESTS=OFF \
    -DMSGPACK_BUILD_EXAMPLES=OFF -DMSGPACK_ENABLE_SHARED=OFF -DMSGPACK_ENABLE_STATIC=ON
  # Debian's msgpack-c 4 names its CMake package msgpack and its target msgpackc; libmamba 2.x
  # asks for the package msgpack-c and the target msgpack-c-static.
  mkdir -p "$PC/lib/cmake/msgpack-c"
  cat >"$PC/lib/cmake/msgpack-c/msgpack-c-config.cmake" <<'EOF'
include("${CMAKE_CURRENT_LIST_DIR}/../msgpack/msgpack-config.cmake")
foreach(t msgpackc msgpackc-static)
  if(TARGET ${t})
    set_property(TARGET ${t} PROPERTY IMPORTED_GLOBAL TRUE)
  endif()
endforeach()
if(TARGET msgpackc-static AND NOT TARGET msgpack-c-static)
  add_library(msgpack-c-static ALIAS msgpackc-static)
elseif(TARGET msgpackc AND NOT TARGET msgpack-c-static)
  add_library(msgpack-c-static ALIAS msgpackc)
endif()
EOF

  say "C libraries: curl"
  unpack_debian curl curl
  # Schannel (the Windows certificate store, as upstream's Windows build); HTTP, HTTPS and FILE
  # (file:// channels) only.
  cbuild "$PC" "$tc" "$PC" "$work/src/curl" "$work/build/curl" -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DBUILD_CURL_EXE=OFF \
    -DENABLE_MANUAL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_GOPHER=ON \
    -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_RTSP=ON \
    -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_TELNET=ON \
    -DCURL_DISABLE_TFTP=ON -DZLIB_USE_STATIC_LIBS=ON

  say "C libraries: libarchive"
  unpack_debian libarchive libarchive
  # tar, zip, bzip2, gzip and zstd: what .tar.bz2 and .conda packages need.
  cbuild "$PC" "$tc" "$PC" "$work/src/libarchive" "$work/build/libarchive" -DENABLE_ZSTD=ON \
    -DENABLE_BZip2=ON -DENABLE_ZLIB=ON -DENABLE_LZMA=OFF -DENABLE_LZ4=OFF -DENABLE_LIBB2=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF \
    -DENABLE_INSTALL=ON -DZLIB_USE_STATIC_LIBS=ON
  # Only the static library is linked (MinGW names it libarchive_static.a).
  rm -f "$PC/lib/libarchive.dll.a" "$PC/bin/libarchive.dll"
  cp "$PC/lib/libarchive_static.a" "$PC/lib/libarchive.a"

  say "C libraries: reproc, CLI11, WinReg"
  unpack_vendor reproc-14.2.5.tar.gz reproc
  cbuild "$PC" "$tc" "$PC" "$work/src/reproc" "$work/build/reproc" -DREPROC++=ON \
    -DREPROC_TEST=OFF -DREPROC_EXAMPLES=OFF -DREPROC_INSTALL=ON -DREPROC_MULTITHREADED=ON
  unpack_vendor CLI11-2.5.0.tar.gz cli11
  cp -r "$work/src/cli11/include/CLI" "$PC/include/"
  # WinReg (a header-only registry wrapper libmamba includes on Windows) is not in Debian.
  mkdir -p "$PC/include/winreg"
  cp "$patches/WinReg.hpp" "$PC/include/winreg/WinReg.hpp"
}

# common: fills (or reuses) the common-<hash> entry; prints nothing.
common() {
  local centry="$cache_root/$common_key" clog="$cache_root/$common_key.log"
  exec 8>"$cache_root/$common_key.lock"
  flock 8
  if [[ ! -f "$centry/.complete" && -x "$root/scripts/seed-cache.sh" ]]; then
    "$root/scripts/seed-cache.sh" "$cache_root" "$common_key" || true
  fi
  if [[ ! -f "$centry/.complete" ]]; then
    rm -rf "$centry" "$centry.work"
    : >"$clog"
    log_to="$clog"
    say "building the C libraries both versions link into $centry (log: $clog)"
    build_common "$centry" "$centry.work"
    rm -rf "$centry.work"
    common_text >"$centry/versions.txt"
    touch "$centry/.complete"
    log_to="$log"
  fi
  exec 8>&-
}

# === 2.8.1 =======================================================================================
build_281() {
  local PC=$1 PV=$2 tc
  tc=$(toolchain "$PV" "$PV" "$PC")
  say "libsolv 0.7.39"
  unpack_vendor libsolv-0.7.39.tar.gz libsolv-0.7.39
  apply_patches libsolv-0.7.39 libsolv-0.7.39
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/libsolv-0.7.39" "$work/build/libsolv-0.7.39" \
    -DENABLE_CONDA=ON -DMULTI_SEMANTICS=ON -DDISABLE_SHARED=ON -DENABLE_STATIC=ON \
    -DWITHOUT_COOKIEOPEN=ON
  say "tl-expected 1.3.1, fmt 12.1.0, spdlog 1.16.0"
  unpack_vendor expected-1.3.1.tar.gz expected-1.3.1
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/expected-1.3.1" "$work/build/expected-1.3.1" \
    -DEXPECTED_BUILD_TESTS=OFF -DEXPECTED_BUILD_PACKAGE=OFF
  unpack_vendor fmt-12.1.0.tar.gz fmt-12.1.0
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/fmt-12.1.0" "$work/build/fmt-12.1.0" -DFMT_TEST=OFF \
    -DFMT_DOC=OFF
  unpack_vendor spdlog-1.16.0.tar.gz spdlog-1.16.0
  # As scripts/build-micromamba.sh: the installed configuration names the external fmt itself.
  sed -i 's|^// #define SPDLOG_FMT_EXTERNAL$|#define SPDLOG_FMT_EXTERNAL|' \
    "$work/src/spdlog-1.16.0/include/spdlog/tweakme.h"
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/spdlog-1.16.0" "$work/build/spdlog-1.16.0" \
    -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF
  say "yaml-cpp 0.8.0, simdjson 3.13.0"
  unpack_vendor yaml-cpp-0.8.0.tar.gz yaml-cpp-0.8.0
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/yaml-cpp-0.8.0" "$work/build/yaml-cpp-0.8.0" \
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF
  unpack_vendor simdjson-3.13.0.tar.gz simdjson
  # libmamba's static variant links the target simdjson::simdjson_static.
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/simdjson" "$work/build/simdjson" \
    -DSIMDJSON_BUILD_STATIC_LIB=ON -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_SINGLEHEADER=OFF
  cp -r "$work/src/simdjson/include/." "$PV/include/"
  say "libmamba and micromamba 2.8.1"
  unpack_vendor mamba-2.8.1.tar.gz mamba
  apply_patches mamba-2.8.1 mamba
  mamba_build "$PC" "$PV" "$tc" -DBUILD_LIBMAMBA_SPDLOG=ON
}

# === 1.5.12 ======================================================================================
build_1512() {
  local PC=$1 PV=$2 tc cfg
  tc=$(toolchain "$PV" "$PV" "$PC")
  say "libsolv 0.7.23 (Debian's source package, with conda support)"
  rm -rf "$work/src/libsolv-0.7.23"
  run dpkg-source --no-check -x "$vendor/libsolv_0.7.23-1+deb12u1.dsc" "$work/src/libsolv-0.7.23"
  apply_patches libsolv-0.7.23 libsolv-0.7.23
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/libsolv-0.7.23" "$work/build/libsolv-0.7.23" \
    -DENABLE_CONDA=ON -DMULTI_SEMANTICS=ON -DDISABLE_SHARED=ON -DENABLE_STATIC=ON \
    -DWITHOUT_COOKIEOPEN=ON
  say "fmt 9, spdlog 1.10, yaml-cpp 0.7 (Debian's source packages), tl-expected 1.0 (header)"
  unpack_debian fmtlib fmt-9
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/fmt-9" "$work/build/fmt-9" -DFMT_TEST=OFF -DFMT_DOC=OFF
  unpack_debian spdlog spdlog-1.10
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/spdlog-1.10" "$work/build/spdlog-1.10" \
    -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF
  cp -r /usr/include/tl "$PV/include/"
  mkdir -p "$PV/share/cmake/tl-expected"
  cp /usr/share/cmake/tl-expected/*.cmake "$PV/share/cmake/tl-expected/"
  unpack_debian yaml-cpp yaml-cpp-0.7
  cbuild "$PV" "$tc" "$PV;$PC" "$work/src/yaml-cpp-0.7" "$work/build/yaml-cpp-0.7" \
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF
  # yaml-cpp 0.7 names its target yaml-cpp only; libmamba links yaml-cpp::yaml-cpp.
  cfg="$PV/lib/cmake/yaml-cpp/yaml-cpp-config.cmake"
  [[ -f "$cfg" ]] || { say "FAILED: $cfg is missing"; exit 1; }
  cat >>"$cfg" <<'EOF'
if(TARGET yaml-cpp AND NOT TARGET yaml-cpp::yaml-cpp)
  set_property(TARGET yaml-cpp PROPERTY IMPORTED_GLOBAL TRUE)
  add_library(yaml-cpp::yaml-cpp ALIAS yaml-cpp)
endif()
EOF
  say "libmamba and micromamba 1.5.12"
  unpack_vendor mamba-micromamba-1.5.12.tar.gz mamba
  apply_patches mamba-1.5.12 mamba
  mamba_build "$PC" "$PV" "$tc"
}

# libmamba (static) and its micromamba target, with -O1 as scripts/build-micromamba.sh builds
# them on Linux (their code is heavy on templates; a third less compile time than -O2).
mamba_build() { # common-prefix version-prefix toolchain extra-cmake-arguments...
  local PC=$1 PV=$2 tc=$3
  shift 3
  rm -rf "$work/build/mamba"
  run cmake -S "$work/src/mamba" -B "$work/build/mamba" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PV" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$PV;$PC" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g0 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -g0 -DNDEBUG" -DBUILD_LIBMAMBA=ON -DBUILD_MICROMAMBA=ON \
    -DBUILD_STATIC=ON -DBUILD_SHARED=OFF -DBUILD_LIBMAMBAPY=OFF -DBUILD_LIBMAMBA_TESTS=OFF \
    -DBUILD_MAMBA_PACKAGE=OFF -DMAMBA_LTO=OFF -DCMAKE_CXX_FLAGS="-I$PV/include -I$PC/include" "$@"
  run nice cmake --build "$work/build/mamba" -j "$jobs" --target micromamba
}

common
PV="$work/prefix"
mkdir -p "$PV/include" "$PV/lib"
if [[ "$version" == 2.8.1 ]]; then
  build_281 "$cache_root/$common_key" "$PV"
else
  build_1512 "$cache_root/$common_key" "$PV"
fi
built=$(find "$work/build/mamba" -name micromamba.exe -type f | head -1)
[[ -n "$built" ]] || { say "FAILED: the build left no micromamba.exe (see $log)"; exit 1; }
mkdir -p "$entry"
$host-strip -o "$entry/micromamba.exe" "$built"
echo "$key_body" >"$entry/versions.txt"
# The CPU time of this script's children (the second line of `times`, run in this shell itself:
# a subshell would report its own). The C libraries count only where this run built them.
times >"$work/times.txt"
read -r cu cs < <(tail -1 "$work/times.txt" | sed 's/m/ /g; s/s//g' |
  awk '{ printf "%d %d\n", $1 * 60 + $2, $3 * 60 + $4 }')
wall=$(($(date +%s) - start))
echo "wall ${wall} s, cpu $((cu + cs)) s (user ${cu} s, system ${cs} s), jobs ${jobs}, cores $(nproc)" \
  >"$entry/build-time.txt"
rm -rf "$work"
touch "$entry/.complete"
say "done in ${wall} s wall, $((cu + cs)) s CPU, $jobs jobs: $entry/micromamba.exe"
# The C libraries go once neither version still needs them.
if [[ -f "$cache_root/$("$self" "$other" --key 2>/dev/null)/.complete" ]]; then
  exec 8>"$cache_root/$common_key.lock"
  if flock -n 8; then
    rm -rf "${cache_root:?}/$common_key" "$cache_root/$common_key.lock" "$cache_root/$common_key.log"
  fi
fi
echo "$entry/micromamba.exe"
exit 0
}
