#!/usr/bin/env bash
# Builds the libraries the Windows program links statically (OpenSSL, curl, libarchive, bzip2,
# yaml-cpp) with MinGW-w64 from Debian's source packages into one prefix, and exposes the
# platform-neutral header libraries (Boost, nlohmann-json, CLI11) and MinGW's zlib there.
#
#   windows/build-deps.sh            print the prefix path on standard output (builds it if needed)
#   windows/build-deps.sh --key      print only the cache key
#
# The prefix lives in a cache folder outside the clone, named by a key made of the source package
# versions, the compiler's and zlib's package versions and this script's text, so a machine that
# built it once reuses it until one of those changes. A build that is interrupted leaves only a
# prefix without its .complete mark, which the next run deletes and builds again.
# Progress goes to standard error, the build logs to <cache>/<key>.log.
set -euo pipefail

cache_root="${QRP_WIN_DEPS_CACHE:-/var/cache/qrp-windows-deps}"
packages=(openssl curl libarchive bzip2 yaml-cpp)
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix
host=x86_64-w64-mingw32
jobs="${QRP_JOBS:-$(nproc)}"
# Compiled into OpenSSL as the place of its configuration file: a folder that only
# administrators may write to. A prefix path would mean a folder under C:\ that any user can
# create and plant an openssl.cnf in.
ssl_dir='C:/Program Files/Common Files/SSL'

say() { echo "windows-deps: $*" >&2; }

# The version apt-get source would fetch, from the name of its .dsc file.
source_version() {
  apt-get source --print-uris -q "$1" 2>/dev/null |
    sed -n "s|^'[^']*/$1_\([^']*\)\.dsc'.*|\1|p" | head -1 | sed 's/%7e/~/gI; s/%2b/+/gI'
}

package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

key_text() {
  for p in "${packages[@]}"; do
    v=$(source_version "$p")
    if [[ -z "$v" ]]; then
      say "no source package for $p (are deb-src lines configured?)"
      exit 1
    fi
    echo "$p=$v"
  done
  echo "g++-mingw-w64-x86-64-posix=$(package_version g++-mingw-w64-x86-64-posix)"
  echo "libz-mingw-w64-dev=$(package_version libz-mingw-w64-dev)"
  echo "nlohmann-json3-dev=$(package_version nlohmann-json3-dev)"
  echo "libcli11-dev=$(package_version libcli11-dev)"
  echo "googletest=$(package_version googletest)"
  sha256sum "$0" | cut -d' ' -f1
}

key=$(key_text | sha256sum | cut -c1-16)
if [[ "${1:-}" == --key ]]; then
  echo "$key"
  exit 0
fi
prefix="$cache_root/$key"
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

work="$cache_root/$key.work"
log="$cache_root/$key.log"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
: >"$log"
# Installed in place (the CMake and pkg-config files name it); .complete marks it whole.
stage="$prefix"
say "building the Windows libraries into $prefix (log: $log); this takes several minutes"

run() { "$@" >>"$log" 2>&1 || { say "FAILED: $* (see $log)"; tail -30 "$log" >&2; exit 1; }; }

# Fetches and unpacks a source package with Debian's patches applied. When a file of the newest
# version is missing on the mirror (it happens for a fresh security update) the upstream tarball
# alone is used, which is all the build needs.
fetch() {
  local p=$1 dir="$work/src/$1"
  mkdir -p "$dir.dl"
  (
    cd "$dir.dl"
    if ! apt-get source -q --download-only "$p" >>"$log" 2>&1; then
      apt-get source --print-uris -q "$p" 2>/dev/null | sed -n "s|^'\([^']*\)'.*|\1|p" |
        while read -r uri; do curl -fsSLO "$uri" >>"$log" 2>&1 || true; done
    fi
    dsc=$(ls ./*.dsc 2>/dev/null | head -1 || true)
    if [[ -n "$dsc" ]] && ls ./*.debian.tar.* >/dev/null 2>&1 &&
      dpkg-source --no-check -x "$dsc" "$dir" >>"$log" 2>&1; then
      exit 0
    fi
    orig=$(ls ./*.orig.tar.* | grep -v '\.asc$' | head -1)
    mkdir -p "$dir"
    tar -xf "$orig" -C "$dir" --strip-components=1
  )
  rm -rf "$dir.dl"
}

for p in "${packages[@]}"; do
  say "fetching $p $(source_version "$p")"
  fetch "$p"
done

export CC="$cc" CXX="$cxx" AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
common_cflags="-O2 -g0"

say "building zlib's copy and bzip2"
mkdir -p "$stage/include" "$stage/lib"
cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$stage/include/"
cp /usr/$host/lib/libz.a "$stage/lib/"
(
  cd "$work/src/bzip2"
  objs=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    run $cc $common_cflags -D_FILE_OFFSET_BITS=64 -c "$f.c" -o "$f.o"
    objs+=("$f.o")
  done
  run $host-ar rcs "$stage/lib/libbz2.a" "${objs[@]}"
  cp bzlib.h "$stage/include/"
)

say "building OpenSSL"
(
  cd "$work/src/openssl"
  # The legacy provider (DES-CBC agent keys) is linked in: no loadable modules, no engines.
  run ./Configure mingw64 no-shared no-module no-tests no-dso no-engine \
    --prefix="$stage" --libdir=lib --openssldir="$ssl_dir"
  run nice make -j"$jobs" build_libs OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" \
    MODULESDIR="$ssl_dir/ossl-modules"
  run make install_dev OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" \
    MODULESDIR="$ssl_dir/ossl-modules"
)

cmake_common=(-DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="$common_cflags"
  -DCMAKE_CXX_FLAGS="$common_cflags")
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH "$stage" /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

say "building curl (Schannel, HTTP only)"
(
  cd "$work/src/curl"
  # No CA bundle or path of the build machine compiled in: Schannel uses the Windows store.
  run cmake -S . -B build "${cmake_common[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DHTTP_ONLY=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON
  run nice cmake --build build -j"$jobs"
  run cmake --install build
)

say "building libarchive (tar and bzip2 only)"
(
  cd "$work/src/libarchive"
  # Debian's patches touch configure.ac and Makefile.am (test lists, pkg-config text): date the
  # generated files after them so that make does not ask for automake.
  touch aclocal.m4 && sleep 1 && touch configure config.h.in && sleep 1 &&
    find . -name Makefile.in -exec touch {} +
  run ./configure --host=$host --prefix="$stage" --disable-shared --enable-static \
    --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-acl --disable-xattr \
    --without-openssl --without-xml2 --without-expat --without-lzma --without-zstd \
    --without-lz4 --without-iconv --without-libb2 --without-nettle --without-mbedtls \
    --without-cng --with-zlib --with-bz2lib \
    CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib" CFLAGS="$common_cflags"
  run nice make -j"$jobs"
  run make install
)

say "building yaml-cpp"
(
  cd "$work/src/yaml-cpp"
  run cmake -S . -B build "${cmake_common[@]}" -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  run nice cmake --build build -j"$jobs"
  run cmake --install build
)

say "building GoogleTest for the Windows test programs"
(
  run cmake -S /usr/src/googletest -B "$work/googletest" "${cmake_common[@]}" \
    -Dgtest_force_shared_crt=ON -DINSTALL_GTEST=ON
  run nice cmake --build "$work/googletest" -j"$jobs"
  run cmake --install "$work/googletest"
)

say "adding the header-only libraries"
# Boost's headers are large and used as they are: linked, not copied.
ln -s /usr/include/boost "$stage/include/boost"
cp -r /usr/include/nlohmann "$stage/include/"
cp -r /usr/include/CLI "$stage/include/"
for d in nlohmann_json CLI11; do
  for base in /usr/share/cmake /usr/lib/cmake /usr/lib/x86_64-linux-gnu/cmake; do
    if [[ -d "$base/$d" ]]; then
      mkdir -p "$stage/share/cmake/$d"
      cp "$base/$d"/*.cmake "$stage/share/cmake/$d/"
    fi
  done
done

mkdir -p "$stage/licenses"
cp "$work/src/openssl/LICENSE.txt" "$stage/licenses/OpenSSL.txt"
cp "$work/src/curl/COPYING" "$stage/licenses/curl.txt"
cp "$work/src/libarchive/COPYING" "$stage/licenses/libarchive.txt"
cp "$work/src/bzip2/LICENSE" "$stage/licenses/bzip2.txt"
cp "$work/src/yaml-cpp/LICENSE" "$stage/licenses/yaml-cpp.txt"
for p in libz-mingw-w64-dev mingw-w64-x86-64-dev libboost-dev nlohmann-json3-dev libcli11-dev; do
  if [[ -f /usr/share/doc/$p/copyright ]]; then
    cp "/usr/share/doc/$p/copyright" "$stage/licenses/$p.copyright.txt"
  fi
done
key_text >"$stage/versions.txt"
rm -rf "$work"
touch "$stage/.complete"
say "done: $prefix"
echo "$prefix"
