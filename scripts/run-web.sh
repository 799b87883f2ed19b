#!/usr/bin/env bash
# The team's page on one machine (scripts/run.sh --web): the development team
# server, the simulator, two workers collecting a few keywords from the team's
# queue, and collector-web reading with the team's viewer login. Ctrl+C stops
# the page, the workers and the simulator; the team server keeps running
# (scripts/team-server.sh stop).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
cmake --build "$build" -j "$(nproc)" --target collector-web collector-cli marketsim

run=${RUN_DIR:-$root/run}
web_dir=$run/web
mkdir -p "$web_dir"
cli=$build/collector/cli/collector-cli
web=$build/collector/web/collector-web

admin=$(bash scripts/team-server.sh start | tail -1)
"$cli" --store "$admin" --team-setup >/dev/null
# The page's login: the team's viewer, made once.
viewer=$web_dir/web_viewer.collector-team
if [ ! -f "$viewer" ]; then
  "$cli" --store "$admin" --team-add web_viewer --role viewer --team-dir "$web_dir" >/dev/null
fi
# A user of the page, made once; its password kept beside it (mode 0600).
password_file=$web_dir/demo.password
if [ ! -f "$password_file" ]; then
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$password_file")
  "$web" --store "$admin" --add-user demo < "$password_file" >/dev/null
fi

log=$(mktemp)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "$log"
}
trap cleanup EXIT
# 200 members a keyword, answered slowly: the page has something to follow for a while.
"$build/tools/marketsim/marketsim" --port 0 --members 200 --latency-ms 300 >"$log" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
[ -n "$port" ] || { echo "run: the simulator did not start" >&2; exit 1; }
export COLLECTOR_SEARCH_HOST=127.0.0.1:$port COLLECTOR_CARD_HOST=127.0.0.1:$port
export COLLECTOR_MEMBER_DOMAIN=localhost:$port

"$cli" --store "$admin" --enqueue 灯具 服装 茶叶 钢材 玩具 家具 >/dev/null || true
for _ in 1 2; do
  "$cli" --store "$admin" --work >/dev/null 2>&1 &
  pids+=($!)
done

listen=${COLLECTOR_WEB_LISTEN:-127.0.0.1:8088}
echo "run: sign in as demo with the password in $password_file: $(cat "$password_file")"
"$web" --store "$viewer" --listen "$listen" &
pids+=($!)
wait "${pids[-1]}"
