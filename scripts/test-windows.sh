#!/usr/bin/env bash
# Tests the Windows build under Wine (run scripts/build-windows.sh first):
#   1. the project's test programs built for Windows, through ctest, each run
#      by Wine (GUI tests on the Windows platform under Xvfb), with the simulator on
#      127.0.0.1 where a test starts it;
#   2. the package's collector-cli.exe collects keywords from the package's
#      marketsim.exe and must print the same rows as the Linux build;
#   3. collector.exe, started from a Chinese-named copy of the package under
#      Wine and Xvfb, collects a keyword typed into its search window; the
#      rows must reach its database; the main window is saved as
#      docs/windows-main-window.png; closing the window ends it with code 0.
#
# Usage: scripts/test-windows.sh [ctest arguments, e.g. -R Gbk]
# Environment: COLLECTOR_WIN_CACHE, COLLECTOR_WIN_BUILD as for build-windows.sh;
#              SKIP_CTEST=1 or SKIP_SMOKE=1 to leave a part out.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${COLLECTOR_WIN_CACHE:-/var/cache/collector-windows}"
build="$here/${COLLECTOR_WIN_BUILD:-build-windows}"
stage="$here/dist/collector-windows-x64"
export WINEPREFIX="${WINEPREFIX:-$cache/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export COLLECTOR_WIN_CACHE="$cache"

log() { echo "test-windows: $*"; }
fail() { echo "test-windows: FAILED: $*" >&2; exit 1; }
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }

[ -f "$build/build.ninja" ] && [ -d "$stage" ] || fail "build first: scripts/build-windows.sh"

work="$(mktemp -d /tmp/collector-wintest.XXXXXX)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi

# A network drive for the tests of files on a share: N: is a folder of this
# run that Wine reports as DRIVE_REMOTE (its drive type is read when the Wine
# server starts, below).
mkdir -p "$work/network-drive"
ln -sfn "$work/network-drive" "$WINEPREFIX/dosdevices/n:"
wine reg add 'HKLM\Software\Wine\Drives' /v 'n:' /d network /f >/dev/null 2>&1 ||
  fail "cannot make the network drive N:"
export COLLECTOR_TEST_NETWORK_DRIVE='N:'

# One Wine server for the whole run, its services started with no pipe of
# ours open (ctest waits for a test's output to close).
# One X display for everything: Wine's desktop process starts with the first
# program and needs it (windows cannot be activated without it).
display_num=$((90 + RANDOM % 100))
Xvfb ":$display_num" -screen 0 1280x900x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display_num"
sleep 2
wineserver -k 2>/dev/null || true  # a server started without the display is not reused
wineserver -p 2>/dev/null || true
"$here/scripts/wine-run.sh" cmd /c ver > /dev/null 2>&1 < /dev/null || true

failures=0

# ------------------------------------------------------------ 1. test programs
if [ "${SKIP_CTEST:-0}" != 1 ]; then
  log "running the test programs under Wine"
  export COLLECTOR_GBK_REFERENCE="$(winpath "$build/host/gbk_reference.bin")"
  if ! ctest --test-dir "$build" --output-on-failure --timeout "${TEST_TIMEOUT:-600}" "$@" \
      > "$work/ctest.log" 2>&1; then
    failures=$((failures + 1))
  fi
  cp "$work/ctest.log" "$build/ctest-wine.log"
  grep -E "tests passed|tests failed|^\s*[0-9]+ - .*\((Failed|Timeout|Skipped|Not Run)" "$work/ctest.log" || true
  log "full ctest output: $build/ctest-wine.log"
fi

if [ "${SKIP_SMOKE:-0}" = 1 ]; then
  [ $failures -eq 0 ] || fail "see above"
  exit 0
fi

# ------------------------------------------------------------ 2. the simulator
start_marketsim() {  # members seed [more options] -> sets sim_port
  local out="$work/marketsim-$1.out" members=$1 seed=$2
  shift 2
  wine "$stage/marketsim.exe" --port 0 --members "$members" --seed "$seed" "$@" > "$out" 2>&1 &
  sim_pid=$!
  pids+=($sim_pid)
  for _ in $(seq 1 600); do
    sim_port=$(sed -n 's/^marketsim listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$out" | tr -d '\r')
    [ -n "$sim_port" ] && return 0
    sleep 0.1
  done
  cat "$out" >&2
  fail "marketsim.exe did not start"
}
start_marketsim 60 7
export COLLECTOR_SEARCH_HOST="127.0.0.1:$sim_port" COLLECTOR_CARD_HOST="127.0.0.1:$sim_port"
export COLLECTOR_MEMBER_DOMAIN="localhost:$sim_port" COLLECTOR_UPDATE_HOST="127.0.0.1:$sim_port"
log "marketsim.exe listening on 127.0.0.1:$sim_port"

# ------------------------------------------------------------ 3. collector-cli
keywords=(手机 "LED 灯")
log "collector-cli.exe collects ${keywords[*]}"
wine "$stage/collector-cli.exe" --db "$(winpath "$work/cli/date/lingshishuj.mdb")" \
  --xlsx "$(winpath "$work/工作簿")" "${keywords[@]}" \
  > "$work/cli-windows.tsv" 2> "$work/cli-windows.err" || {
  cat "$work/cli-windows.err" >&2; fail "collector-cli.exe failed"; }
rows_windows=$(wc -l < "$work/cli-windows.tsv")
[ "$rows_windows" -gt 0 ] || fail "collector-cli.exe printed no rows"
linux_cli="$here/build/collector/cli/collector-cli"
if [ -x "$linux_cli" ]; then
  "$linux_cli" --db "$work/cli-linux/date/lingshishuj.mdb" "${keywords[@]}" \
    > "$work/cli-linux.tsv" 2> "$work/cli-linux.err" || fail "the Linux collector-cli failed"
  if cmp -s <(sort "$work/cli-windows.tsv") <(sort "$work/cli-linux.tsv"); then
    log "collector-cli.exe printed the same $rows_windows rows (same bytes) as the Linux build"
  else
    diff <(sort "$work/cli-windows.tsv") <(sort "$work/cli-linux.tsv") | head -20 >&2
    failures=$((failures + 1))
    log "FAILED: collector-cli.exe and the Linux build printed different rows"
  fi
else
  log "no Linux build at $linux_cli: rows not compared ($rows_windows rows printed)"
fi
grep -q $'\r' "$work/cli-windows.tsv" && { failures=$((failures + 1)); log "FAILED: CR in the output"; }
# The workbooks collector-cli.exe wrote (into a Chinese-named folder), read
# back by openpyxl on the Linux side: the same rows as its TSV lines.
if /usr/bin/python3 - "$work/cli-windows.tsv" "$work/工作簿" "${keywords[@]}" <<'PY'
import sys, openpyxl
tsv, folder, keywords = sys.argv[1], sys.argv[2], sys.argv[3:]
def unescape(field):  # the TSV escapes of collector-cli: \\ \t \r \n
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and i + 1 < len(field):
            out.append({"\\": "\\", "t": "\t", "r": "\r", "n": "\n"}.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(field[i])
            i += 1
    return "".join(out)
lines = [[unescape(f) for f in l.rstrip("\n").split("\t")] for l in open(tsv, encoding="utf-8")]
for k in keywords:
    want = [l[1:] for l in lines if l[0] == k]
    sheet = openpyxl.load_workbook(f"{folder}/{k}.xlsx", read_only=True).active
    got = [[c if c is not None else "" for c in row] for row in sheet.iter_rows(min_row=2, values_only=True)]
    if got != want or not want:
        sys.exit(f"{k}: workbook rows differ from the printed ones ({len(got)} vs {len(want)})")
    print(f"test-windows: {k}.xlsx holds the {len(got)} printed rows")
PY
then :; else failures=$((failures + 1)); log "FAILED: workbook read-back"; fi

# Ctrl+C (Wine turns SIGINT into CTRL_C_EVENT) stops the tasks as SIGINT
# does on Linux: exit code 130, every printed row stored, the file intact.
log "collector-cli.exe interrupted by Ctrl+C"
kill "$sim_pid" 2>/dev/null || true
start_marketsim 400 8 --latency-ms 20
export COLLECTOR_SEARCH_HOST="127.0.0.1:$sim_port" COLLECTOR_CARD_HOST="127.0.0.1:$sim_port"
export COLLECTOR_MEMBER_DOMAIN="localhost:$sim_port" COLLECTOR_UPDATE_HOST="127.0.0.1:$sim_port"
slow_db="$work/interrupted/date/lingshishuj.mdb"
wine "$stage/collector-cli.exe" --jobs 1 --db "$(winpath "$slow_db")" 灯具 \
  > "$work/cli-int.tsv" 2> "$work/cli-int.err" &
cli_pid=$!
for _ in $(seq 1 300); do
  [ "$(wc -l < "$work/cli-int.tsv")" -ge 20 ] && break
  sleep 0.1
done
kill -INT "$cli_pid"
code=0
wait "$cli_pid" || code=$?
printed=$(wc -l < "$work/cli-int.tsv")
stored=$(sqlite3 -readonly "$slow_db" 'SELECT count(*) FROM "灯具"' 2>/dev/null || echo "?")
log "exit code $code after $printed rows printed, $stored stored (of 400)"
if [ "$code" -ne 130 ] || [ "$printed" != "$stored" ] || [ "$printed" -ge 400 ] ||
   [ "$(sqlite3 "$slow_db" 'PRAGMA integrity_check')" != ok ]; then
  failures=$((failures + 1)); log "FAILED: Ctrl+C did not stop collector-cli.exe cleanly"
fi

# ------------------------------------------------------------ 4. collector.exe
if [ ! -f "$stage/collector.exe" ]; then
  log "no collector.exe in the package (built with --no-gui): the desktop smoke run is left out"
  [ $failures -eq 0 ] || fail "$failures part(s) failed"
  log "all passed"
  exit 0
fi
# The quick simulator again, so the keyword is collected whole.
kill "$sim_pid" 2>/dev/null || true
start_marketsim 60 7
export COLLECTOR_SEARCH_HOST="127.0.0.1:$sim_port" COLLECTOR_CARD_HOST="127.0.0.1:$sim_port"
export COLLECTOR_MEMBER_DOMAIN="localhost:$sim_port" COLLECTOR_UPDATE_HOST="127.0.0.1:$sim_port"
run="$work/霁隼 采集"
cp -r "$stage" "$run"
log "collector.exe from \"$run\" under Wine and Xvfb"
wine "$run/collector.exe" > "$work/collector.out" 2>&1 &
collector_pid=$!
pids+=($collector_pid)
main_window=""
for _ in $(seq 1 300); do
  main_window=$(xdotool search --onlyvisible --class "collector.exe" 2>/dev/null | head -1 || true)
  [ -n "$main_window" ] && break
  sleep 0.2
done
if [ -z "$main_window" ]; then
  import -window root "$build/smoke-failed.png" 2>/dev/null || true
  cat "$work/collector.out" >&2
  fail "the main window did not appear (screen: $build/smoke-failed.png)"
fi
sleep 3
# The first toolbar button opens the search window; its keyword box has the
# focus. The keyword goes in through the clipboard (Chinese text).
eval "$(xdotool getwindowgeometry --shell "$main_window")"
xdotool mousemove --sync $((X + 30)) $((Y + 30)) click 1
sleep 3
keyword="手机"
printf '%s' "$keyword" | xclip -selection clipboard
xdotool key --clearmodifiers ctrl+v
sleep 1
xdotool key --clearmodifiers Return
sleep 2
xdotool key --clearmodifiers Escape
db="$run/date/lingshishuj.mdb"
rows=0
for _ in $(seq 1 120); do
  rows=$(sqlite3 -readonly "file:$db?mode=ro" "SELECT count(*) FROM \"$keyword\"" 2>/dev/null || echo 0)
  [ "$rows" -ge 60 ] && break
  sleep 1
done
log "collector.exe stored $rows rows for $keyword"
[ "$rows" -ge 60 ] || { failures=$((failures + 1)); log "FAILED: expected 60 rows"; }
# The keyword's own tab (the second one, below the task list).
eval "$(xdotool getwindowgeometry --shell "$main_window")"
xdotool mousemove --sync $((X + 88)) $((Y + 177)) click 1
sleep 2
import -window root "$work/screen.png"
# The main window alone.
eval "$(xdotool getwindowgeometry --shell "$main_window")"
convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$here/docs/windows-main-window.png"
log "screenshot: docs/windows-main-window.png"
# Escape closes the main window the way its close box does.
xdotool windowfocus "$main_window" 2>/dev/null || true
xdotool key --clearmodifiers Escape
code=0
for _ in $(seq 1 100); do
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$collector_pid" 2>/dev/null; then
  failures=$((failures + 1)); log "FAILED: collector.exe did not end after its window was closed"
else
  wait "$collector_pid" || code=$?
  log "collector.exe ended with code $code"
  [ "$code" -eq 0 ] || failures=$((failures + 1))
fi
integrity=$(sqlite3 "$db" "PRAGMA integrity_check")
log "database integrity: $integrity"
[ "$integrity" = ok ] || failures=$((failures + 1))

[ $failures -eq 0 ] || fail "$failures part(s) failed"
log "all passed"
