#!/usr/bin/env bash
# Figures of the Windows package: build times (first and cached, from
# scripts/build-windows.sh's log), package size, and collector-cli.exe under
# Wine against the Linux collector-cli on the same simulator run (members/s).
#
#   bench/windows/wine_vs_native.sh [members-per-keyword] [keywords]   (default 500, 10)
#
# Needs the Linux build in build/ (targets collector-cli, marketsim) and the
# Windows package from scripts/build-windows.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cache="${COLLECTOR_WIN_CACHE:-/var/cache/collector-windows}"
stage="$here/dist/collector-windows-x64"
members="${1:-500}"
count="${2:-10}"
export WINEPREFIX="${WINEPREFIX:-$cache/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

echo "== build times (scripts/build-windows.sh runs; first run builds the libraries)"
grep -h "done in\|total=" "$cache"/deps-*.log "$cache/build-times.log" 2>/dev/null || echo "(no log)"
echo "== package"
echo "dist/collector-windows-x64: $(du -sb "$stage" | cut -f1) bytes unpacked ($(du -sh "$stage" | cut -f1)), $(find "$stage" -type f | wc -l) files"
echo "dist/collector-windows-x64.zip: $(stat -c %s "$here/dist/collector-windows-x64.zip") bytes"

work="$(mktemp -d /tmp/wine-bench.XXXXXX)"
sim_pid=""
trap '[ -n "$sim_pid" ] && kill $sim_pid; wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
"$here/build/tools/marketsim/marketsim" --port 0 --members "$members" --seed 11 > "$work/sim.out" &
sim_pid=$!
for _ in $(seq 1 100); do
  port=$(sed -n 's/^marketsim listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
export COLLECTOR_SEARCH_HOST="127.0.0.1:$port" COLLECTOR_CARD_HOST="127.0.0.1:$port"
export COLLECTOR_MEMBER_DOMAIN="localhost:$port"
wineserver -p 2>/dev/null || true  # one server for all runs: its start is not measured
wine "$stage/collector-cli.exe" --list --db "Z:$work/warm.mdb" >/dev/null 2>&1 || true

run() {  # label command... -> prints members/s
  local label=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > "$work/$label.tsv" 2> "$work/$label.err"
  t1=$(date +%s.%N)
  local rows secs
  rows=$(wc -l < "$work/$label.tsv")
  secs=$(echo "$t1 - $t0" | bc -l)
  printf '%-8s %6d rows in %6.2f s: %8.1f members/s\n' "$label" "$rows" "$secs" "$(echo "$rows / $secs" | bc -l)" >&2
  echo "$rows / $secs" | bc -l
}
echo "== collector-cli, $count keywords x $members members, 10 tasks, simulator on 127.0.0.1:$port"
for round in 1 2; do
  kw=(); for k in $(seq 1 "$count"); do kw+=("bench${round}k$k"); done
  native=$(run "linux$round" "$here/build/collector/cli/collector-cli" --db "$work/l$round.mdb" "${kw[@]}")
  kw=(); for k in $(seq 1 "$count"); do kw+=("wine${round}k$k"); done
  wine=$(run "wine$round" wine "$stage/collector-cli.exe" --db "Z:$work/w$round.mdb" "${kw[@]}")
  printf 'round %d: Wine / native = %.2f (goal >= 0.8)\n' "$round" "$(echo "$wine / $native" | bc -l)"
done
