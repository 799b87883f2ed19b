#!/usr/bin/env bash
# Cross-builds the Windows package on Debian 12 (run as root, like the other
# scripts):
#   1. installs the MinGW-w64 cross compiler (posix threads) and Wine;
#   2. builds the libraries the programs need from Debian's source packages
#      for x86_64-w64-mingw32 into a cache outside the repository, one folder
#      per package and version, reused when present;
#   3. builds the project for Windows and stages dist/collector-windows-x64/
#      and dist/collector-windows-x64.zip.
#
# Usage: scripts/build-windows.sh [--deps-only]
# Environment: COLLECTOR_WIN_CACHE (default /var/cache/collector-windows),
#              COLLECTOR_WIN_JOBS (default 2), COLLECTOR_WIN_BUILD (default build-windows).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${COLLECTOR_WIN_CACHE:-/var/cache/collector-windows}"
jobs="${COLLECTOR_WIN_JOBS:-2}"
host=x86_64-w64-mingw32
deps_only=0
[ "${1:-}" = "--deps-only" ] && deps_only=1

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { echo "build-windows: $*"; }
now() { date +%s; }
script_start=$(now)

# ---------------------------------------------------------------- packages
host_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  libz-mingw-w64-dev
  wine wine64
  dpkg-dev cmake ninja-build pkg-config tcl zip unzip
  qt6-base-dev qt6-base-dev-tools libgl-dev
  xvfb xauth imagemagick fonts-wqy-microhei
)

install_host_packages() {
  local missing=() p
  for p in "${host_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if add_deb_src || [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update -qq
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# apt-get source needs a deb-src entry for the same archive as the binaries.
# Returns 1 when one was there already.
add_deb_src() {
  if grep -rqsE '^\s*(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 1
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    log "adding deb-src entries (/etc/apt/sources.list.d/collector-deb-src.sources)"
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/collector-deb-src.sources >/dev/null
  else
    log "adding deb-src entries (/etc/apt/sources.list.d/collector-deb-src.list)"
    grep -E '^\s*deb\s' /etc/apt/sources.list | sed -E 's/^\s*deb\s/deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/collector-deb-src.list >/dev/null
  fi
}

# ---------------------------------------------------------------- toolchain
toolchain="$cache/mingw-toolchain.cmake"
write_toolchain() {
  mkdir -p "$cache"
  cat > "$toolchain.tmp" <<EOF
# MinGW-w64 (posix threads) cross toolchain for x86_64 Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER ${host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${host}-g++-posix)
set(CMAKE_RC_COMPILER ${host}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${host} \${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  mv "$toolchain.tmp" "$toolchain"
}

# ---------------------------------------------------------------- sources
# The candidate version of a Debian source package.
src_version() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1
}

# Fetches and unpacks a source package into $cache/src/<pkg>-<version>;
# prints the unpacked tree's path.
fetch_source() {
  local pkg=$1 ver=$2 dir="$cache/src/$1-$2"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"; mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$pkg=$ver" >&2)
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

# Runs build_<name> once per version; the result stays in $cache/<pkg>-<version>.
# COLLECTOR_WIN_ONLY (a list of source package names) limits a run to those,
# so the long Qt build can run beside the small ones.
timings=()
dep() {
  local pkg=$1 fn=$2 ver prefix start
  if [ -n "${COLLECTOR_WIN_ONLY:-}" ] && [[ " $COLLECTOR_WIN_ONLY " != *" $pkg "* ]]; then
    return
  fi
  ver=$(src_version "$pkg")
  if [ -z "$ver" ]; then echo "build-windows: no source package $pkg" >&2; exit 1; fi
  prefix="$cache/$pkg-$ver"
  eval "prefix_${fn}=\"$prefix\""
  if [ -f "$prefix/.done" ]; then
    log "$pkg $ver: cached"
    return
  fi
  log "$pkg $ver: building (log: $cache/logs/$pkg.log)"
  mkdir -p "$cache/logs"
  start=$(now)
  rm -rf "$prefix" "$cache/build/$pkg"
  local src
  src=$(fetch_source "$pkg" "$ver")
  mkdir -p "$cache/build/$pkg"
  local rc
  set +e
  ( set -e; "build_$fn" "$src" "$prefix" "$cache/build/$pkg" ) > "$cache/logs/$pkg.log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -40 "$cache/logs/$pkg.log" >&2
    echo "build-windows: $pkg failed, see $cache/logs/$pkg.log" >&2
    exit 1
  fi
  touch "$prefix/.done"
  rm -rf "$cache/build/$pkg"
  timings+=("$pkg $ver: $(( $(now) - start )) s")
  log "$pkg $ver: done in $(( $(now) - start )) s"
}

cmake_cross() {  # src build prefix [args...]
  local src=$1 build=$2 prefix=$3; shift 3
  cmake -G Ninja -S "$src" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  nice -n 19 cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

build_sqlite() {  # amalgamation made on the host (needs tclsh), compiled for Windows
  local src=$1 prefix=$2 build=$3
  (cd "$build" && "$src/configure" --disable-tcl >/dev/null && nice -n 19 make sqlite3.c)
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$build/sqlite3.h" "$build/sqlite3ext.h" "$prefix/include/"
  local flags="-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_OMIT_LOAD_EXTENSION"
  nice -n 19 $host-gcc-posix $flags -c "$build/sqlite3.c" -o "$build/sqlite3.o"
  $host-ar rcs "$prefix/lib/libsqlite3.a" "$build/sqlite3.o"
}

build_sodium() {
  local src=$1 prefix=$2 build=$3
  (cd "$build" && CC=$host-gcc-posix "$src/configure" --host=$host --prefix="$prefix" \
      --disable-static --enable-shared --disable-dependency-tracking &&
    nice -n 19 make -j "$jobs" && make install)
}

build_xlsxwriter() {
  local src=$1 prefix=$2 build=$3
  cmake_cross "$src" "$build" "$prefix" -DBUILD_SHARED_LIBS=ON -DUSE_SYSTEM_MINIZIP=OFF \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
  # Upstream's CMake does not install a pkg-config file; write the one Debian ships.
  mkdir -p "$prefix/lib/pkgconfig"
  cat > "$prefix/lib/pkgconfig/xlsxwriter.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: xlsxwriter
Description: A C library for creating Excel XLSX files
Version: $(sed -n 's/^#define LXW_VERSION "\(.*\)"/\1/p' "$src/include/xlsxwriter.h")
Libs: -L\${libdir} -lxlsxwriter
Cflags: -I\${includedir}
EOF
}

build_curl() {  # HTTP(S) and FTP (the updater's downloads), Windows TLS (schannel), as a DLL
  local src=$1 prefix=$2 build=$3 p off=()
  for p in DICT FILE GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB SMTP TELNET TFTP; do
    off+=("-DCURL_DISABLE_$p=ON")
  done
  cmake_cross "$src" "$build" "$prefix" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF "${off[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_gtest() {
  local src=$1 prefix=$2 build=$3
  cmake_cross "$src" "$build" "$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF
}

build_httplib() {  # the single header of the upstream source; no TLS
  local src=$1 prefix=$2
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$src/httplib.h" "$prefix/include/"
  cat > "$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
Cflags: -I\${includedir}
Libs: -lws2_32
EOF
}

build_boost() {  # headers plus Boost.Regex's own sources compiled into a static library
  local src=$1 prefix=$2 build=$3 f
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -a "$src/boost" "$prefix/include/"
  for f in "$src"/libs/regex/src/*.cpp; do
    nice -n 19 $host-g++-posix -std=c++17 -O2 -DBOOST_ALL_NO_LIB -DBOOST_REGEX_NO_LIB \
      -I"$prefix/include" -c "$f" -o "$build/$(basename "$f" .cpp).o"
  done
  $host-ar rcs "$prefix/lib/libboost_regex.a" "$build"/*.o
}

build_qt() {  # Core, Gui, Widgets, Test and the Windows platform plugin
  local src=$1 prefix=$2 build=$3
  cmake_cross "$src" "$build" "$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF
}

build_dependencies() {
  install_host_packages
  write_toolchain
  dep sqlite3 sqlite
  dep libsodium sodium
  dep libxlsxwriter xlsxwriter
  dep curl curl
  dep googletest gtest
  dep cpp-httplib httplib
  dep boost1.74 boost
  dep qt6-base qt
  for t in "${timings[@]}"; do log "built $t"; done
  log "dependencies ready after $(( $(now) - script_start )) s"
}

build_dependencies
[ "$deps_only" = 1 ] && exit 0

# ---------------------------------------------------------------- the project
# (appended below)
