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
# Usage: scripts/build-windows.sh [--deps-only | --no-gui]
#   --no-gui  builds and stages the programs without Qt (collector-cli,
#             marketsim, sign-update) and their tests; Qt is not built.
# Environment: COLLECTOR_WIN_CACHE (default /var/cache/collector-windows),
#              COLLECTOR_WIN_JOBS (default 2), COLLECTOR_WIN_BUILD (default build-windows).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${COLLECTOR_WIN_CACHE:-/var/cache/collector-windows}"
jobs="${COLLECTOR_WIN_JOBS:-2}"
host=x86_64-w64-mingw32
deps_only=0 gui=1
[ "${1:-}" = "--deps-only" ] && deps_only=1
[ "${1:-}" = "--no-gui" ] && gui=0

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
  dpkg-dev cmake ninja-build pkg-config tcl zip unzip autoconf automake libtool
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n
  xvfb xauth imagemagick fonts-wqy-microhei xdotool xclip x11-utils sqlite3 bc
  python3-openpyxl
)

say() { log "$*"; }
# shellcheck source=scripts/apt-lock.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-lock.sh"

install_host_packages() {
  local missing=() p
  for p in "${host_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if add_deb_src || [ ${#missing[@]} -gt 0 ]; then
    update_lists
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    if dpkg_locked; then say_waiting; fi
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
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
# The versions of a Debian source package the archive lists, newest first.
src_versions() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru
}

# Fetches and unpacks a source package into $cache/src/<pkg>-<version>;
# prints the unpacked tree's path. Fails when the archive does not serve it
# (a mirror may list an update before it serves its files); that is
# remembered for a day.
fetch_source() {
  local pkg=$1 ver=$2 dir="$cache/src/$1-$2"
  if [ ! -f "$dir/.unpacked" ]; then
    if [ -n "$(find "$dir.missing" -mtime -1 2>/dev/null)" ]; then return 1; fi
    rm -rf "$dir"; mkdir -p "$dir"
    if ! (cd "$dir" && apt-get source -qq "$pkg=$ver" >&2); then
      rm -rf "$dir"; touch "$dir.missing"; return 1
    fi
    rm -f "$dir.missing"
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
  # The newest version built already or whose source the archive serves.
  local rev="recipe_$fn" v
  ver=""
  for v in $(src_versions "$pkg"); do
    prefix="$cache/$pkg-$v${!rev:+-r${!rev}}"
    if [ -f "$prefix/.done" ] || fetch_source "$pkg" "$v" >/dev/null; then ver=$v; break; fi
    log "$pkg $v: the archive does not serve its source; an older version is taken"
  done
  if [ -z "$ver" ]; then echo "build-windows: no source package $pkg" >&2; exit 1; fi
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
  # Builds of other versions or recipes go: the DLL folders are found by name.
  local old
  for old in "$cache/$pkg"-*; do
    [ "$old" != "$prefix" ] && [ -f "$old/.done" ] && rm -rf "$old"
  done
  timings+=("$pkg $ver: $(( $(now) - start )) s")
  log "$pkg $ver: done in $(( $(now) - start )) s"
}

# A recipe changed after a package was cached gets a revision here; the
# package is then built again into a folder of its own.
recipe_xlsxwriter=2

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
  # Debian's source is the upstream git tree: no configure script yet.
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi)
  (cd "$build" && CC=$host-gcc-posix "$src/configure" --host=$host --prefix="$prefix" \
      --disable-static --enable-shared --disable-dependency-tracking &&
    nice -n 19 make -j "$jobs" && make install)
}

build_xlsxwriter() {
  local src=$1 prefix=$2 build=$3
  # libxlsxwriter opens a workbook by its UTF-8 name through Windows' wide
  # character functions only in MSVC builds; MinGW builds took the ANSI code
  # page, so a Chinese folder failed on most systems. The same code for MinGW:
  sed -i 's|^#ifdef __MINGW32__$|#if 0 /* MinGW too: UTF-8 names through the wide API */|' \
    "$src/src/packager.c" "$src/src/utility.c"
  sed -i 's|^    if(MSVC)$|    if(WIN32)|' "$src/CMakeLists.txt"  # minizip's Win32 file functions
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

build_httplib() {  # the single header of the upstream source; TLS only where a program asks
  # (collector-web defines CPPHTTPLIB_OPENSSL_SUPPORT and links the OpenSSL built below)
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
  # Debian's source keeps each library's headers in libs/<name>/include.
  for d in "$src"/libs/*/include "$src"/libs/*/*/include; do
    [ -d "$d/boost" ] && cp -a "$d/." "$prefix/include/"
  done
  for f in "$src"/libs/regex/src/*.cpp; do
    nice -n 19 $host-g++-posix -std=c++17 -O2 -DBOOST_ALL_NO_LIB -DBOOST_REGEX_NO_LIB \
      -I"$prefix/include" -c "$f" -o "$build/$(basename "$f" .cpp).o"
  done
  $host-ar rcs "$prefix/lib/libboost_regex.a" "$build"/*.o
}

build_qt() {  # Core, Gui, Widgets, Test and the Windows platform plugin
  # (Direct2D stays on: 6.4.2's Windows plugin needs the DirectWrite font
  # database that Gui builds only with it.)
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

build_openssl() {  # libcrypto and libssl as DLLs, for libpq's TLS (libcurl keeps schannel)
  local src=$1 prefix=$2 build=$3
  # Only the libraries (build_libs: not the command-line program), no tests,
  # engines or loadable modules; headers, import libraries and pkg-config files.
  # The folders the DLLs read openssl.cnf and modules from are compiled in:
  # one only administrators can write (upstream's MinGW default), not this
  # cache's path, which on a user's machine names a folder anyone may create.
  local win="C:/Program Files/Common Files/SSL"
  local dirs=(OPENSSLDIR="$win" ENGINESDIR="$win/engines-3" MODULESDIR="$win/ossl-modules")
  (cd "$build" && "$src/Configure" mingw64 --cross-compile-prefix=$host- CC=gcc-posix \
      --prefix="$prefix" --libdir=lib shared no-tests no-module no-engine &&
    nice -n 19 make -j "$jobs" "${dirs[@]}" build_libs && make "${dirs[@]}" install_dev)
}

build_libpq() {  # libpq alone from PostgreSQL's source: its port and common code and the client
  local src=$1 prefix=$2 build=$3 openssl=$prefix_openssl d
  (cd "$build" && "$src/configure" --host=$host --prefix="$prefix" \
      CC=$host-gcc-posix CPPFLAGS="-I$openssl/include" LDFLAGS="-L$openssl/lib" \
      --with-ssl=openssl --without-readline --without-icu --without-zlib \
      --without-gssapi --without-ldap --disable-nls)
  for d in src/include src/port src/common src/interfaces/libpq; do
    nice -n 19 make -C "$build/$d" -j "$jobs"
  done
  for d in src/include src/interfaces/libpq; do make -C "$build/$d" install; done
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
  dep openssl openssl
  dep postgresql-15 libpq
  [ "$gui" = 1 ] && dep qt6-base qt
  for t in "${timings[@]}"; do log "built $t"; done
  log "dependencies ready after $(( $(now) - script_start )) s"
}

build_dependencies
[ "$deps_only" = 1 ] && exit 0

# ---------------------------------------------------------------- the project
build="$here/${COLLECTOR_WIN_BUILD:-build-windows}"
dist="$here/dist"
stage="$dist/collector-windows-x64"
project_start=$(now)

qt=${prefix_qt:-} curl=$prefix_curl sqlite=$prefix_sqlite sodium=$prefix_sodium
xlsx=$prefix_xlsxwriter gtest=$prefix_gtest httplib=$prefix_httplib boost=$prefix_boost
openssl=$prefix_openssl libpq=$prefix_libpq

# The GBK tables come from this machine's iconv (a host program), and the
# Linux results the Windows tests compare with.
mkdir -p "$build/host"
if [ ! -f "$build/host/gbk_tables.inc" ] ||
   [ "$here/tools/gbk-tables/gbk_table_gen.cpp" -nt "$build/host/gbk_tables.inc" ]; then
  g++ -std=c++20 -O2 -o "$build/host/gbk_table_gen" "$here/tools/gbk-tables/gbk_table_gen.cpp"
  "$build/host/gbk_table_gen" "$build/host/gbk_tables.inc"
fi
g++ -std=c++20 -O2 -I"$here" -I"$here/collector" -o "$build/host/gbk_reference" \
  "$here/tests/common/gbk_reference.cpp" "$here/common/gbk_text.cpp"
"$build/host/gbk_reference" "$build/host/gbk_reference.bin"

# Another build of a library lives in another folder: a cache made with the
# old folders (pkg-config's results among them) is made again.
deps_key="$qt $curl $sqlite $sodium $xlsx $gtest $httplib $boost $openssl $libpq"
if [ "$(cat "$build/deps.key" 2>/dev/null)" != "$deps_key" ]; then
  rm -f "$build/CMakeCache.txt"
  echo "$deps_key" > "$build/deps.key"
fi
log "configuring the project for Windows in $build"
if [ "$gui" = 1 ]; then
  configure=("$qt/bin/qt-cmake" -DCOLLECTOR_BUILD_GUI=ON)
else
  configure=(cmake -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCOLLECTOR_BUILD_GUI=OFF)
fi
# libpq through pkg-config, as on Linux (its .pc file asks for OpenSSL's).
PKG_CONFIG_LIBDIR="$sodium/lib/pkgconfig:$xlsx/lib/pkgconfig:$httplib/lib/pkgconfig:$libpq/lib/pkgconfig:$openssl/lib/pkgconfig" \
"${configure[@]}" -G Ninja -S "$here" -B "$build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$curl;$gtest;$sqlite;$boost;$sodium;$xlsx;$httplib;$libpq;$openssl" \
  -DSQLite3_INCLUDE_DIR="$sqlite/include" -DSQLite3_LIBRARY="$sqlite/lib/libsqlite3.a" \
  -DBoost_NO_BOOST_CMAKE=ON -DBoost_USE_STATIC_LIBS=ON -DBoost_INCLUDE_DIR="$boost/include" \
  -DBoost_REGEX_LIBRARY_RELEASE="$boost/lib/libboost_regex.a" \
  -DCOLLECTOR_GBK_TABLES="$build/host/gbk_tables.inc" \
  -DCOLLECTOR_BUILD_BENCH=OFF \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$here/scripts/wine-run.sh" \
  ${CCACHE_DIR:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache} \
  > "$build/configure.log" || { tail -30 "$build/configure.log"; exit 1; }
# The programs open a team store on Windows too: a configuration that did not
# find libpq would silently leave it out.
grep -q '^COLLECTOR_HAVE_LIBPQ:INTERNAL=ON' "$build/CMakeCache.txt" || {
  grep -i libpq "$build/configure.log" >&2; echo "build-windows: libpq was not found" >&2; exit 1; }
log "building"
cmake --build "$build" -j "$jobs"

# The folders where the DLLs a program needs are found.
dll_dirs=("${qt:-/nonexistent}/bin" "$curl/bin" "$sodium/bin" "$xlsx/bin" "$xlsx/lib"
          "$libpq/bin" "$libpq/lib" "$openssl/bin"
          /usr/lib/gcc/$host/12-posix /usr/$host/lib /usr/$host/bin)
# Copies the DLLs `file` imports (and theirs) into `dir`, system DLLs left out.
# Windows matches DLL names whatever their letter case (libpq's import
# library names LIBPQ.dll): so are they found here.
copy_dlls() {
  local file=$1 dir=$2 name d found
  for name in $($host-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
    [ -n "$(find "$dir" -maxdepth 1 -iname "$name" 2>/dev/null || true)" ] && continue
    found=""
    for d in "${dll_dirs[@]}"; do
      found=$(find "$d" -maxdepth 1 -iname "$name" 2>/dev/null | head -1 || true)
      [ -n "$found" ] && break
    done
    [ -z "$found" ] && continue  # a Windows system DLL
    cp "$found" "$dir/"
    copy_dlls "$found" "$dir"
  done
}
# A Qt program's folder: its DLLs, the Windows platform plugin and the style.
stage_program() {
  local exe=$1 dir=$2
  mkdir -p "$dir"
  cp "$exe" "$dir/"
  copy_dlls "$exe" "$dir"
  # (The import list is read whole first: grep -q ending early would fail
  # the pipe under pipefail.)
  local imports
  imports=$($host-objdump -p "$exe")
  if grep -q 'DLL Name: Qt6Gui.dll\|DLL Name: Qt6Widgets.dll' <<< "$imports"; then
    mkdir -p "$dir/platforms" "$dir/styles"
    cp "$qt/plugins/platforms/qwindows.dll" "$dir/platforms/"
    copy_dlls "$qt/plugins/platforms/qwindows.dll" "$dir"
    if [ -f "$qt/plugins/styles/qwindowsvistastyle.dll" ]; then
      cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$dir/styles/"
    fi
  fi
}

log "staging $stage"
rm -rf "$stage" "$dist/collector-windows-x64.zip"
for p in collector/cli/collector-cli.exe collector/web/collector-web.exe tools/marketsim/marketsim.exe \
         tools/sign-update/sign-update.exe; do
  stage_program "$build/$p" "$stage"
done
if [ "$gui" = 1 ]; then
  stage_program "$build/collector/shell/collector.exe" "$stage"
  # (Qt's own texts in Chinese are compiled into collector.exe.)
  # up.exe runs from the up folder, which the system searches for its DLLs.
  stage_program "$build/up/up.exe" "$stage/up"
fi
mkdir -p "$stage/date"
# The team store's client library and the TLS library it loads.
for f in libpq.dll libssl-3-x64.dll libcrypto-3-x64.dll; do
  [ -f "$stage/$f" ] || { echo "build-windows: $f is missing from the package" >&2; exit 1; }
done
# Debian's MinGW runtime DLLs carry their debugging information: strip all.
find "$stage" -name '*.exe' -o -name '*.dll' | xargs $host-strip --strip-unneeded
(cd "$dist" && zip -qr collector-windows-x64.zip collector-windows-x64)

log "project built and staged in $(( $(now) - project_start )) s"
log "package: $(du -sh "$stage" | cut -f1) unpacked, $(du -h "$dist/collector-windows-x64.zip" | cut -f1) zipped"
log "total: $(( $(now) - script_start )) s"
echo "$(date -u +%FT%TZ) total=$(( $(now) - script_start ))s project=$(( $(now) - project_start ))s" \
  >> "$cache/build-times.log"
