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
#      docs/windows-main-window.png; closing the window ends it with code 0;
#   4. the team store: collector-cli.exe and the Linux collector-cli join one
#      keyword on one throwaway PostgreSQL server (tests/cli/wine_team_test,
#      built in the Linux build); collector.exe connects to a server of this
#      script's own through 数据库设置 and shows the rows a Linux worker
#      collects (docs/windows-team-store.png);
#   5. collector-web.exe serves the file of step 2 to a signed-in curl.
# The test programs of step 1 that need a server start their own, on the
# Linux side (initdb and pg_ctl as Linux children, tests/store/postgres).
#
# Usage: scripts/test-windows.sh [ctest arguments, e.g. -R Gbk]
# Environment: COLLECTOR_WIN_CACHE, COLLECTOR_WIN_BUILD as for build-windows.sh;
#              COLLECTOR_LINUX_BUILD (default build/: configured when
#              missing) for the Linux programs; COLLECTOR_PG_BIN (default
#              /usr/lib/postgresql/15/bin); SKIP_CTEST=1, SKIP_SMOKE=1 or
#              SKIP_TEAM=1 or SKIP_WEB=1 to leave a part out.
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
pg_bin="${COLLECTOR_PG_BIN:-/usr/lib/postgresql/15/bin}"
# The server's programs refuse to run as root: then as the user "postgres".
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
# The Windows test programs make their servers in COLLECTOR_PG_TMP, a folder
# the server's user can reach: those a program left running when it ended
# early are stopped at the end, and so is this script's own.
export COLLECTOR_PG_TMP="$work-pg"
mkdir -p "$COLLECTOR_PG_TMP"
chmod 755 "$COLLECTOR_PG_TMP"
stop_servers() {
  local d
  for d in "$COLLECTOR_PG_TMP"/collector-pg-* "${pg_dir:-}"; do
    [ -f "$d/data/postmaster.pid" ] && as_pg "$pg_bin/pg_ctl" -D "$d/data" -m immediate stop >/dev/null 2>&1
  done
  rm -rf "$COLLECTOR_PG_TMP" ${pg_dir:+"$pg_dir"}
  return 0
}
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  stop_servers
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

# ------------------------------------------------------------ 4. the team store, CLI
# The Linux build's programs: collector-cli, and the test that runs it beside
# collector-cli.exe under Wine on one throwaway server.
linux_build="${COLLECTOR_LINUX_BUILD:-$here/build}"
linux_programs() {
  if [ ! -f "$linux_build/build.ninja" ]; then
    log "configuring a Linux build in $linux_build"
    cmake -S "$here" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCOLLECTOR_BUILD_BENCH=OFF > "$work/linux-configure.log" 2>&1 ||
      { tail -20 "$work/linux-configure.log" >&2; return 1; }
  fi
  log "building the Linux collector-cli and wine_team_test in $linux_build"
  nice cmake --build "$linux_build" -j "${COLLECTOR_WIN_JOBS:-2}" --target collector-cli wine_team_test \
    > "$work/linux-build.log" 2>&1 || { tail -30 "$work/linux-build.log" >&2; return 1; }
}
if [ "${SKIP_TEAM:-0}" != 1 ]; then
  if linux_programs; then
    log "collector-cli.exe and the Linux collector-cli on one team server (200 members, 100 ms)"
    if COLLECTOR_WINE_CLI="$stage/collector-cli.exe" "$linux_build/tests/cli/wine_team_test" \
        > "$work/wine-team.log" 2>&1; then
      grep -E '^\[ (figures|pg server) \]|^\[  (PASSED|FAILED) ' "$work/wine-team.log" | sed 's/^/test-windows: /'
    else
      cat "$work/wine-team.log" >&2
      failures=$((failures + 1)); log "FAILED: the team store under Wine beside Linux"
    fi
    cp "$work/wine-team.log" "$build/wine-team.log"
  else
    failures=$((failures + 1)); log "FAILED: the Linux programs could not be built"
  fi
fi

# ------------------------------------------------------------ 5. collector.exe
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

# ------------------------------------------------------------ 6. the team store in the window
# A throwaway server on 127.0.0.1 with a password login, as the Linux tests
# make theirs (initdb and pg_ctl, as "postgres" under root); collector.exe
# connects to it through 数据库设置 (the fields typed, 测试连接, 保存) and
# shows the rows a Linux collector-cli collects there.
start_team_server() {
  pg_dir=$(mktemp -d /tmp/collector-wintest-pg.XXXXXX)
  pg_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  pg_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  team_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$pg_password" > "$pg_dir/pw"
  [ "$(id -u)" -ne 0 ] || chown -R postgres: "$pg_dir"
  as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U postgres --pwfile="$pg_dir/pw" --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync --no-instructions > "$work/initdb.log" 2>&1 ||
    { cat "$work/initdb.log" >&2; return 1; }
  printf "listen_addresses = '127.0.0.1'\nport = %s\nunix_socket_directories = '%s'\nfsync = off\n" \
    "$pg_port" "$pg_dir" | as_pg tee -a "$pg_dir/data/postgresql.conf" > /dev/null
  as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 start > /dev/null ||
    { cat "$pg_dir/server.log" >&2; return 1; }
  as_pg "$pg_bin/psql" -q -h "$pg_dir" -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE team LOGIN PASSWORD '$team_password'" -c "CREATE DATABASE team OWNER team"
}
if [ "${SKIP_TEAM:-0}" != 1 ] && [ -x "$linux_build/collector/cli/collector-cli" ]; then
  start_team_server || fail "the team server did not start"
  log "team server on 127.0.0.1:$pg_port; collector.exe connects through 数据库设置"
  kill "$sim_pid" 2>/dev/null || true
  start_marketsim 150 9 --latency-ms 40
  export COLLECTOR_SEARCH_HOST="127.0.0.1:$sim_port" COLLECTOR_CARD_HOST="127.0.0.1:$sim_port"
  export COLLECTOR_MEMBER_DOMAIN="localhost:$sim_port" COLLECTOR_UPDATE_HOST="127.0.0.1:$sim_port"
  team_run="$work/霁隼 团队"
  cp -r "$stage" "$team_run"
  wine "$team_run/collector.exe" > "$work/collector-team.out" 2>&1 &
  team_pid=$!
  pids+=($team_pid)
  team_window=""
  for _ in $(seq 1 300); do
    team_window=$(xdotool search --onlyvisible --class "collector.exe" 2>/dev/null | head -1 || true)
    [ -n "$team_window" ] && break
    sleep 0.2
  done
  [ -n "$team_window" ] || fail "the main window did not appear for the team store"
  sleep 3
  xdotool windowfocus --sync "$team_window" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+comma
  settings_window=""
  for _ in $(seq 1 50); do
    settings_window=$(xdotool search --onlyvisible --name "^数据库设置$" 2>/dev/null | head -1 || true)
    [ -n "$settings_window" ] && break
    sleep 0.2
  done
  [ -n "$settings_window" ] || fail "数据库设置 did not open (Ctrl+,)"
  sleep 1
  # The focus starts on 本地文件; Down chooses 团队数据库, Tab goes through
  # 导入连接文件…, 地址, 主机, 端口, 数据库, 用户, 密码, 记住密码, 模式, the
  # protection (chosen by the host: 不加密 for this computer), 测试连接, 保存.
  type_field() { xdotool key --clearmodifiers Tab ctrl+a; xdotool type --delay 30 "$1"; }
  xdotool key --clearmodifiers Down
  xdotool key --clearmodifiers Tab            # 导入连接文件…
  xdotool key --clearmodifiers Tab            # 地址 (left empty)
  type_field 127.0.0.1                        # 主机
  type_field "$pg_port"                       # 端口
  type_field team                             # 数据库
  type_field team                             # 用户
  type_field "$team_password"                 # 密码
  xdotool key --clearmodifiers Tab Tab Tab Tab  # 记住密码, 模式 (collector), the protection, 测试连接
  xdotool key --clearmodifiers space
  sleep 4
  eval "$(xdotool getwindowgeometry --shell "$settings_window")"
  import -window root "$work/screen-settings.png"
  convert "$work/screen-settings.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage \
    "$build/windows-store-settings-tested.png"
  log "数据库设置 after 测试连接: $build/windows-store-settings-tested.png"
  # 测试连接 disables itself and 保存 while it runs, so the focus moved on
  # to 取消: 保存 is the one before it.
  xdotool key --clearmodifiers shift+Tab space
  sleep 4
  title=$(xdotool getwindowname "$team_window" 2>/dev/null || true)
  log "the main window's title: $title"
  if [[ "$title" != *"postgresql://team@127.0.0.1:$pg_port/team"* ]]; then
    failures=$((failures + 1)); log "FAILED: the window is not on the team store after 保存"
  fi
  # A Linux worker collects into the server; the window shows its rows.
  "$linux_build/collector/cli/collector-cli" \
    --store "postgresql://team:$team_password@127.0.0.1:$pg_port/team" 灯具 \
    > "$work/team-worker.tsv" 2> "$work/team-worker.err" &
  worker_pid=$!
  for _ in $(seq 1 300); do
    [ "$(wc -l < "$work/team-worker.tsv")" -ge 20 ] && break
    sleep 0.2
  done
  # The keyword typed into the window's search window while the Linux worker
  # collects it: the window joins it, and its page shows every worker's rows
  # as they are stored.
  eval "$(xdotool getwindowgeometry --shell "$team_window")"
  xdotool mousemove --sync $((X + 30)) $((Y + 30)) click 1
  sleep 3
  printf '%s' "灯具" | xclip -selection clipboard
  xdotool key --clearmodifiers ctrl+v
  sleep 1
  xdotool key --clearmodifiers Return
  sleep 2
  xdotool key --clearmodifiers Escape
  for _ in $(seq 1 300); do
    kill -0 "$worker_pid" 2>/dev/null || break
    sleep 0.2
  done
  sleep 3
  # The keyword's own tab (the second one, below the task list).
  eval "$(xdotool getwindowgeometry --shell "$team_window")"
  xdotool mousemove --sync $((X + 88)) $((Y + 177)) click 1
  sleep 2
  import -window root "$work/screen-team.png"
  eval "$(xdotool getwindowgeometry --shell "$team_window")"
  convert "$work/screen-team.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$here/docs/windows-team-store.png"
  log "screenshot: docs/windows-team-store.png (the Linux worker printed $(wc -l < "$work/team-worker.tsv") rows)"
  code=0
  wait "$worker_pid" || code=$?
  log "the Linux worker ended with code $code after $(wc -l < "$work/team-worker.tsv") rows"
  [ "$code" -eq 0 ] || { cat "$work/team-worker.err" >&2; failures=$((failures + 1)); }
  stored=$(as_pg "$pg_bin/psql" -tA -h "$pg_dir" -p "$pg_port" -U postgres -d team \
    -c "SELECT count(*) FROM collector.member WHERE state <> 0" 2>/dev/null || echo "?")
  log "the server holds $stored collected members"
  [ "$stored" = 150 ] || { failures=$((failures + 1)); log "FAILED: expected 150 collected members"; }
  xdotool windowfocus "$team_window" 2>/dev/null || true
  xdotool key --clearmodifiers Escape
  for _ in $(seq 1 100); do
    kill -0 "$team_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$team_pid" 2>/dev/null; then
    failures=$((failures + 1)); log "FAILED: collector.exe on the team store did not end after its window was closed"
  else
    code=0
    wait "$team_pid" || code=$?
    log "collector.exe on the team store ended with code $code"
    [ "$code" -eq 0 ] || failures=$((failures + 1))
  fi
fi

# ------------------------------------------------------------ 7. collector-web.exe
# The team's page from the package: a user made from standard input, the
# page served on loopback from the file collector-cli.exe collected into
# (part 3), signed in to with curl; its figures and its CSV download name
# the keywords and rows of that file.
if [ "${SKIP_WEB:-0}" != 1 ]; then
  web_db="$(winpath "$work/cli/date/lingshishuj.mdb")"
  log "collector-web.exe on $web_db"
  if printf 'page-password-1\n' | wine "$stage/collector-web.exe" --db "$web_db" --add-user ann \
       > "$work/web-add.out" 2> "$work/web-add.err"; then
    web_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    wine "$stage/collector-web.exe" --db "$web_db" --listen "127.0.0.1:$web_port" \
      > "$work/web.out" 2> "$work/web.err" &
    web_pid=$!
    pids+=("$web_pid")
    for _ in $(seq 1 150); do
      curl -s -o /dev/null "http://127.0.0.1:$web_port/login" && break
      sleep 0.2
    done
    jar="$work/web-cookies"
    signed=$(curl -s -o /dev/null -w '%{http_code}' -c "$jar" \
      --data-urlencode name=ann --data-urlencode password=page-password-1 \
      "http://127.0.0.1:$web_port/login")
    wrong=$(curl -s -o /dev/null -w '%{http_code}' \
      --data-urlencode name=ann --data-urlencode password=not-the-password \
      "http://127.0.0.1:$web_port/login")
    progress=$(curl -s -b "$jar" "http://127.0.0.1:$web_port/api/progress")
    curl -s -b "$jar" -o "$work/web.csv" "http://127.0.0.1:$web_port/download?format=csv"
    # One line a company (the list is by company) and its header.
    csv_rows=$(( $(/usr/bin/python3 -c 'import csv,sys; print(sum(1 for _ in csv.reader(open(sys.argv[1], encoding="utf-8-sig", newline=""))))' "$work/web.csv" 2>/dev/null || echo 0) - 1 ))
    companies=$(cut -f4 "$work/cli-windows.tsv" | sort -u | wc -l)
    log "signed in: HTTP $signed, wrong password: HTTP $wrong, CSV rows $csv_rows of $companies companies"
    if [ "$signed" != 303 ] || [ "$wrong" != 401 ] || [[ "$progress" != *手机* ]] ||
       [ "$csv_rows" -ne "$companies" ]; then
      failures=$((failures + 1)); log "FAILED: collector-web.exe"
      head -c 400 <<< "$progress" >&2; cat "$work/web.err" >&2
    fi
    kill "$web_pid" 2>/dev/null || true
  else
    cat "$work/web-add.err" >&2; failures=$((failures + 1)); log "FAILED: collector-web.exe --add-user"
  fi
fi

[ $failures -eq 0 ] || fail "$failures part(s) failed"
log "all passed"
