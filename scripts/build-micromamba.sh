#!/usr/bin/env bash
# Builds the real micromamba of a given release from the sources in third_party/micromamba, for
# tests that need the program itself rather than a stand-in.
#
#   scripts/build-micromamba.sh VERSION         VERSION: 1.5.12 or 2.8.1; prints the path of the
#                                               executable on standard output (builds it if needed)
#   scripts/build-micromamba.sh VERSION --key   print only the cache key
#
# Installs the Debian packages the build needs (only those missing), checks every tarball it uses
# against third_party/micromamba/SHA256SUMS, and builds micromamba with the libraries Debian lacks
# into one prefix of a cache folder outside the clone: /var/cache/qrp-micromamba/<key>, or
# $QRP_MICROMAMBA_CACHE/<key>. The key is made of the version, the digests of the tarballs used,
# this script's text and the versions of the compiler, CMake and the Debian libraries, so a
# machine that built it once reuses it until one of those changes. A build that is interrupted
# leaves a prefix without its .complete mark, which the next run deletes and builds again.
# The executable finds the prefix's own libraries through its run path; everything else it links
# comes from Debian. Progress goes to standard error, the build log to <cache>/<key>.log.
set -euo pipefail

# The whole script is one block, read before any of it runs, so that editing the file while a
# build is running cannot change what that build does.
{
usage() { echo "usage: $0 1.5.12|2.8.1 [--key]" >&2; exit 2; }
version="${1:-}"
[[ $# -ge 1 && $# -le 2 ]] || usage
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
self="$here/$(basename "${BASH_SOURCE[0]}")"
vendor="$(cd "$here/../third_party/micromamba" && pwd)"
cache_root="${QRP_MICROMAMBA_CACHE:-/var/cache/qrp-micromamba}"
jobs="${QRP_JOBS:-$(nproc)}"

say() { echo "build-micromamba $version: $*" >&2; }

common_packages=(build-essential cmake ninja-build pkg-config dpkg-dev python3
  libssl-dev libcurl4-openssl-dev libarchive-dev libzstd-dev libbz2-dev liblzma-dev zlib1g-dev
  nlohmann-json3-dev)
case "$version" in
  1.5.12)
    tarballs=(mamba-micromamba-1.5.12.tar.gz libsolv_0.7.23.orig.tar.gz
      libsolv_0.7.23-1+deb12u1.debian.tar.xz libsolv_0.7.23-1+deb12u1.dsc
      reproc-14.2.5.tar.gz CLI11-2.5.0.tar.gz)
    packages=("${common_packages[@]}" libfmt-dev libspdlog-dev libyaml-cpp-dev libexpected-dev)
    ;;
  2.8.1)
    tarballs=(mamba-2.8.1.tar.gz libsolv-0.7.39.tar.gz reproc-14.2.5.tar.gz CLI11-2.5.0.tar.gz
      expected-1.3.1.tar.gz fmt-12.1.0.tar.gz spdlog-1.16.0.tar.gz simdjson-3.13.0.tar.gz
      yaml-cpp-0.8.0.tar.gz)
    packages=("${common_packages[@]}" libmsgpack-dev)
    ;;
  *) usage ;;
esac
[[ $# -eq 1 || "$2" == --key ]] || usage

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  say "installing ${missing[*]}"
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
}

# Prints "<digest>  <file>" for each tarball after checking it against SHA256SUMS.
verified_digests() {
  local f want got
  for f in "${tarballs[@]}"; do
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

install_packages
digests=$(verified_digests)
key_text() {
  echo "micromamba=$version"
  echo "$digests"
  sha256sum "$self" | cut -d' ' -f1
  local p
  for p in g++ gcc cmake ninja-build "${packages[@]}"; do echo "$p=$(package_version "$p")"; done
}
key="$version-$(key_text | sha256sum | cut -c1-16)"
if [[ "${2:-}" == --key ]]; then
  echo "$key"
  exit 0
fi

prefix="$cache_root/$key"
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [[ -f "$prefix/.complete" && -x "$prefix/bin/micromamba" ]]; then
  echo "$prefix/bin/micromamba"
  exit 0
fi

work="$cache_root/$key.work"
log="$cache_root/$key.log"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
: >"$log"
start=$(date +%s)
say "building into $prefix (log: $log); this takes several minutes"

run() { "$@" >>"$log" 2>&1 || { say "FAILED: $* (see $log)"; tail -40 "$log" >&2; exit 1; }; }
unpack() { # tarball folder
  mkdir -p "$work/src/$2"
  tar -xf "$vendor/$1" -C "$work/src/$2" --strip-components=1
}

# Optimisation without debug information; the prefix's libraries are found through the run path.
# libmamba and micromamba themselves are compiled with -O1: a third less compile time than -O2
# (their code is heavy on templates), while libsolv, where solving spends its time, keeps -O2.
opt_flags="-O2 -g0"
multiarch=$(gcc -print-multiarch)
mamba_opt=(-DCMAKE_CXX_FLAGS_RELEASE="-O1 -g0 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -g0 -DNDEBUG")
cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_RPATH="$prefix/lib"
  -DCMAKE_C_FLAGS_RELEASE="$opt_flags -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$opt_flags -DNDEBUG"
  -DBUILD_TESTING=OFF)
build() { # source-folder build-folder cmake-arguments...
  local src=$1 bld=$2
  shift 2
  run cmake -S "$src" -B "$bld" "${cmake_common[@]}" "$@"
  run cmake --build "$bld" -j "$jobs"
  run cmake --install "$bld"
}

build_libsolv() { # extra cmake arguments...
  say "building libsolv with conda support"
  build "$work/src/libsolv" "$work/build/libsolv" -DLIB=lib -DINCLUDE=include \
    -DENABLE_CONDA=ON -DMULTI_SEMANTICS=ON -DENABLE_STATIC=OFF -DDISABLE_SHARED=OFF "$@"
}

build_reproc() {
  say "building reproc"
  unpack reproc-14.2.5.tar.gz reproc
  build "$work/src/reproc" "$work/build/reproc" -DREPROC++=ON -DBUILD_SHARED_LIBS=ON \
    -DREPROC_TEST=OFF -DREPROC_EXAMPLES=OFF -DREPROC_INSTALL=ON
}

# CLI11 is header-only: every micromamba source is compiled against this one copy (the
# prefix's include folder comes before /usr/include, which holds Debian's older CLI11).
install_cli11() {
  unpack CLI11-2.5.0.tar.gz cli11
  cp -r "$work/src/cli11/include/CLI" "$prefix/include/"
}

case "$version" in
  1.5.12)
    # Debian's libsolv source package with its patches, rebuilt with conda support.
    run dpkg-source --no-check -x "$vendor/libsolv_0.7.23-1+deb12u1.dsc" "$work/src/libsolv"
    build_libsolv
    build_reproc
    install_cli11
    # Debian's yaml-cpp 0.7 names its target yaml-cpp only; libmamba links yaml-cpp::yaml-cpp.
    mkdir -p "$prefix/lib/cmake/yaml-cpp-alias"
    cat >"$prefix/lib/cmake/yaml-cpp-alias/yaml-cpp-config.cmake" <<EOF
include(/usr/lib/$multiarch/cmake/yaml-cpp/yaml-cpp-config.cmake)
if(NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp ALIAS yaml-cpp)
endif()
EOF
    say "building libmamba and micromamba"
    unpack mamba-micromamba-1.5.12.tar.gz mamba
    build "$work/src/mamba" "$work/build/mamba" -DBUILD_LIBMAMBA=ON -DBUILD_SHARED=ON \
      -DBUILD_STATIC=OFF -DBUILD_MICROMAMBA=ON -DBUILD_LIBMAMBAPY=OFF -DBUILD_LIBMAMBA_TESTS=OFF \
      -DBUILD_MAMBA_PACKAGE=OFF -DMAMBA_LTO=OFF \
      -Dyaml-cpp_DIR="$prefix/lib/cmake/yaml-cpp-alias" -DCMAKE_CXX_FLAGS="-I$prefix/include" \
      "${mamba_opt[@]}"
    ;;
  2.8.1)
    unpack libsolv-0.7.39.tar.gz libsolv
    build_libsolv
    build_reproc
    install_cli11
    say "building fmt, spdlog, yaml-cpp, simdjson and expected"
    unpack fmt-12.1.0.tar.gz fmt
    build "$work/src/fmt" "$work/build/fmt" -DBUILD_SHARED_LIBS=ON -DFMT_TEST=OFF -DFMT_DOC=OFF
    unpack spdlog-1.16.0.tar.gz spdlog
    # libmamba includes spdlog's headers in files that CMake compiles without spdlog's own
    # definitions: the installed configuration header must name the external fmt itself.
    sed -i 's|^// #define SPDLOG_FMT_EXTERNAL$|#define SPDLOG_FMT_EXTERNAL|' \
      "$work/src/spdlog/include/spdlog/tweakme.h"
    grep -q '^#define SPDLOG_FMT_EXTERNAL$' "$work/src/spdlog/include/spdlog/tweakme.h" ||
      { say "FAILED: spdlog's tweakme.h is not as expected"; exit 1; }
    build "$work/src/spdlog" "$work/build/spdlog" -DSPDLOG_FMT_EXTERNAL=ON \
      -DSPDLOG_BUILD_SHARED=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF
    unpack yaml-cpp-0.8.0.tar.gz yaml-cpp
    build "$work/src/yaml-cpp" "$work/build/yaml-cpp" -DYAML_BUILD_SHARED_LIBS=ON \
      -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
    unpack simdjson-3.13.0.tar.gz simdjson
    build "$work/src/simdjson" "$work/build/simdjson" -DBUILD_SHARED_LIBS=ON \
      -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_SINGLEHEADER=OFF
    # Without the generated single header simdjson installs no headers: its include tree is them.
    cp -r "$work/src/simdjson/include/." "$prefix/include/"
    unpack expected-1.3.1.tar.gz expected
    build "$work/src/expected" "$work/build/expected" -DEXPECTED_BUILD_TESTS=OFF \
      -DEXPECTED_BUILD_PACKAGE=OFF
    # Debian's msgpack-c 4 names its CMake package msgpack and its target msgpackc.
    mkdir -p "$prefix/lib/cmake/msgpack-c"
    cat >"$prefix/lib/cmake/msgpack-c/msgpack-c-config.cmake" <<EOF
include(/usr/lib/$multiarch/cmake/msgpack/msgpack-config.cmake)
if(NOT TARGET msgpack-c)
  set_property(TARGET msgpackc PROPERTY IMPORTED_GLOBAL TRUE)
  add_library(msgpack-c ALIAS msgpackc)
endif()
EOF
    say "building libmamba and micromamba"
    unpack mamba-2.8.1.tar.gz mamba
    # Upstream builds the micromamba program only fully static, and the same program linked to
    # the shared libmamba under the name mamba. The program takes its name from its own file
    # name (shell hooks, micromamba.bat, messages) and only the micromamba target has
    # self-update, so the shared variant is built here as micromamba, defined as the static
    # target is.
    exe_cmake="$work/src/mamba/micromamba/CMakeLists.txt"
    if ! grep -q 'mambaexe_create_target(mamba SHARED mamba)' "$exe_cmake" ||
      ! grep -q 'if(BUILD_SHARED AND UNIX)' "$exe_cmake"; then
      say "FAILED: $exe_cmake is not as expected"
      exit 1
    fi
    sed -i -e 's/mambaexe_create_target(mamba SHARED mamba)/mambaexe_create_target(micromamba SHARED micromamba)\n    target_compile_definitions(micromamba PRIVATE BUILDING_MICROMAMBA)/' \
      -e 's/if(BUILD_SHARED AND UNIX)/if(FALSE)/' "$exe_cmake"
    # Without the fallback the shared library picks its default root prefix as the static
    # micromamba does, instead of its own installation folder.
    build "$work/src/mamba" "$work/build/mamba" -DBUILD_LIBMAMBA=ON -DBUILD_LIBMAMBA_SPDLOG=ON \
      -DBUILD_MAMBA=ON -DBUILD_MICROMAMBA=OFF -DBUILD_SHARED=ON -DBUILD_STATIC=OFF \
      -DBUILD_LIBMAMBAPY=OFF -DBUILD_LIBMAMBA_TESTS=OFF -DBUILD_MAMBA_PACKAGE=OFF \
      -DMAMBA_LTO=OFF -DENABLE_MAMBA_ROOT_PREFIX_FALLBACK=OFF \
      -Dmsgpack-c_DIR="$prefix/lib/cmake/msgpack-c" -DCMAKE_CXX_FLAGS="-I$prefix/include" \
      "${mamba_opt[@]}"
    ;;
esac

# Only the program and the shared libraries it loads are needed at run time.
rm -rf "$work"
"$prefix/bin/micromamba" --version >>"$log" 2>&1 || { say "FAILED: the built micromamba does not run"; exit 1; }
touch "$prefix/.complete"
# Builds of this version under an older key are of no more use.
for old in "$cache_root/$version"-*; do
  [[ "$old" == "$prefix" || "$old" == "$log" ]] || rm -rf "$old"
done
say "built in $(($(date +%s) - start)) s"
echo "$prefix/bin/micromamba"
exit 0
}
