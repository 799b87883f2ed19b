#!/usr/bin/env bash
# A local PostgreSQL server for developing and trying the team store.
#
#   scripts/team-server.sh start   initialises (first time) and starts it, prints its URI
#   scripts/team-server.sh stop    stops it
#   scripts/team-server.sh uri     prints the URI to put in COLLECTOR_STORE
#   scripts/team-server.sh status  says whether it runs
#
# Data and the Unix socket live in run/team-server (COLLECTOR_TEAM_DIR to
# choose another folder); it listens on 127.0.0.1 on a free port, kept for
# later starts. It is for development on one machine only: logins are not
# checked (trust), and it never listens beyond 127.0.0.1. The server refuses
# to run as root: under root its programs run as the user "postgres".
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${COLLECTOR_TEAM_DIR:-$here/run/team-server}
bin=${COLLECTOR_PG_BIN:-/usr/lib/postgresql/15/bin}
data=$dir/pgdata
database=collector

die() { echo "team-server: $*" >&2; exit 1; }

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for p in $(seq 54320 54999); do
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

port() { cat "$dir/port" 2>/dev/null || die "not initialised (run: $0 start)"; }

print_uri() { echo "postgresql://postgres@127.0.0.1:$(port)/$database"; }

running() { [ -d "$data" ] && as_server "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; }

start() {
  [ -x "$bin/initdb" ] || die "no PostgreSQL server programs in $bin (scripts/install-deps.sh installs them)"
  if running; then print_uri; return 0; fi
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    getent passwd postgres >/dev/null || die "running as root, but there is no user \"postgres\""
    chown postgres: "$dir"
    as_server test -w "$dir" || die "the user postgres cannot reach $dir (set COLLECTOR_TEAM_DIR to a folder it can)"
  fi
  if [ ! -f "$data/PG_VERSION" ]; then
    local p
    p=$(free_port) || die "no free port between 54320 and 54999"
    as_server "$bin/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=trust \
      -E UTF8 --locale=C --no-instructions >"$dir/initdb.log" 2>&1 \
      || die "initdb failed: see $dir/initdb.log"
    echo "$p" >"$dir/port"
    as_server tee -a "$data/postgresql.conf" >/dev/null <<CONF

# scripts/team-server.sh
listen_addresses = '127.0.0.1'
port = $p
unix_socket_directories = '$dir'
CONF
  fi
  if port_in_use "$(port)"; then die "port $(port) is taken by another program"; fi
  as_server "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 start >/dev/null \
    || die "the server did not start: see $dir/server.log"
  if ! as_server "$bin/psql" -h "$dir" -p "$(port)" -U postgres -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname = '$database'" | grep -q 1; then
    as_server "$bin/createdb" -h "$dir" -p "$(port)" -U postgres "$database"
  fi
  print_uri
}

stop() {
  if ! running; then echo "team-server: not running" >&2; return 0; fi
  as_server "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null
  echo "team-server: stopped" >&2
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  uri) print_uri ;;
  status) if running; then echo "running: $(print_uri)"; else echo "stopped"; exit 3; fi ;;
  *) echo "usage: $0 start|stop|uri|status" >&2; exit 2 ;;
esac
