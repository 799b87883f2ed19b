#!/usr/bin/env bash
# Installs what the project needs, builds the desktop program, stages a run
# directory (./run: the program, its date folder and the up folder), starts
# the bundled marketplace simulator on a free loopback port, points the
# program at it and opens the main window. Closing the window stops the
# simulator too.
#
#   bash scripts/run.sh --web   the team's page instead: a development team
#                               server (scripts/team-server.sh), workers that
#                               collect a few keywords from the simulator, and
#                               collector-web on it with the team's viewer
#                               login; prints the address and a user to sign in.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ "${1:-}" = "--web" ]; then
  exec bash scripts/run-web.sh "$build"
fi
targets=(collector marketsim)
if cmake --build "$build" --target help | grep -q '^up:'; then targets+=(up); fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# The run directory as a user has it: every file the program uses is found
# beside its executable.
run=${RUN_DIR:-$root/run}
mkdir -p "$run/date" "$run/up"
cp "$build/collector/shell/collector" "$run/"
if [ -x "$build/up/up" ]; then cp "$build/up/up" "$run/up/"; fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no display; start it from a desktop session, or under xvfb-run" >&2
  exit 1
fi

log=$(mktemp)
"$build/tools/marketsim/marketsim" --port 0 >"$log" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
[ -n "$port" ] || { echo "run: the simulator did not start" >&2; exit 1; }
echo "run: marketplace simulator on 127.0.0.1:$port; close the window to stop both"

export COLLECTOR_SEARCH_HOST=127.0.0.1:$port COLLECTOR_CARD_HOST=127.0.0.1:$port
export COLLECTOR_MEMBER_DOMAIN=localhost:$port COLLECTOR_UPDATE_HOST=127.0.0.1:$port
"$run/collector"
