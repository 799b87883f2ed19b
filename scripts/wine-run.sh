#!/usr/bin/env bash
# Runs a program of the Windows build under Wine, with the folders of the
# libraries it needs (Qt, libcurl, libsodium, libxlsxwriter, the MinGW
# runtime) on its DLL search path. ctest of the Windows build runs every test
# program through it.
set -euo pipefail
cache="${COLLECTOR_WIN_CACHE:-/var/cache/collector-windows}"
export WINEPREFIX="${WINEPREFIX:-$cache/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer dialogs when the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

winpath() { local p="${1//\//\\}"; echo "Z:$p"; }

dirs=()
for d in "$cache"/*/bin "$cache"/libxlsxwriter-*/lib /usr/lib/gcc/x86_64-w64-mingw32/12-posix \
         /usr/x86_64-w64-mingw32/lib; do
  [ -d "$d" ] && dirs+=("$(winpath "$d")")
done
WINEPATH="$(IFS=';'; echo "${dirs[*]}")"
export WINEPATH
if [ -z "${QT_PLUGIN_PATH:-}" ]; then
  for d in "$cache"/qt6-base-*/plugins; do
    [ -d "$d" ] && QT_PLUGIN_PATH="$(winpath "$d")" && export QT_PLUGIN_PATH
  done
fi
exec wine "$@"
