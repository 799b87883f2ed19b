#!/usr/bin/env bash
# Installs what the project needs, builds it, starts the bundled marketplace
# simulator on a free loopback port and collects a sample keyword from it
# with collector-cli. Extra arguments are passed on as keywords.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target collector-cli marketsim

# The run directory: the program and its date folder, as a user has them.
run="$root/run"
mkdir -p "$run/date" "$run/up"
cp build/collector/cli/collector-cli "$run/"

log=$(mktemp)
build/tools/marketsim/marketsim --port 0 >"$log" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
[ -n "$port" ] || { echo "run: the simulator did not start" >&2; exit 1; }

export COLLECTOR_SEARCH_HOST=127.0.0.1:$port COLLECTOR_CARD_HOST=127.0.0.1:$port
export COLLECTOR_MEMBER_DOMAIN=localhost:$port COLLECTOR_UPDATE_HOST=127.0.0.1:$port
[ $# -gt 0 ] || set -- 灯具
"$run/collector-cli" "$@"
