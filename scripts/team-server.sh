#!/usr/bin/env bash
# A local PostgreSQL server for developing and trying the team store.
#
#   scripts/team-server.sh start   initialises (first time) and starts it, prints its URI
#   scripts/team-server.sh stop    stops it
#   scripts/team-server.sh uri     prints the URI to put in COLLECTOR_STORE
#   scripts/team-server.sh status  says whether it runs
#   scripts/team-server.sh lan ADDRESS [PORT]
#                                  a real server for a team on the local network
#                                  (TLS, a login per person; see below)
#   scripts/team-server.sh lan-stop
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

# Makes the server's folder $1; run as root, it becomes the user postgres's.
server_folder() {
  mkdir -p "$1"
  if [ "$(id -u)" -eq 0 ]; then
    getent passwd postgres >/dev/null || die "running as root, but there is no user \"postgres\""
    chown postgres: "$1"
    as_server test -w "$1" || die "the user postgres cannot reach $1 (set COLLECTOR_TEAM_DIR to a folder it can)"
  fi
}

start() {
  [ -x "$bin/initdb" ] || die "no PostgreSQL server programs in $bin (scripts/install-deps.sh installs them)"
  if running; then print_uri; return 0; fi
  server_folder "$dir"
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

# ---------------------------------------------------------------------------
# lan ADDRESS [PORT]: a real small-office server on this machine, for a team
# on the local network. It listens on ADDRESS only, speaks TLS with a
# certificate signed by a CA of its own (made here with openssl and kept in
# $lan_dir/tls, so connection files carry it), and lets logins in only over
# TLS with a SCRAM-SHA-256 password (hostssl ... scram-sha-256): no trust, no
# plain connection from the network. The OS user postgres alone logs in on
# the Unix socket (peer). It makes the login team_admin (CREATEROLE, owner
# of the database collector) with a generated password in its connection
# file $lan_dir/admin.collector-team, runs --team-setup with it and prints
# how to add people. Data in run/team-lan (COLLECTOR_TEAM_DIR), the CLI from
# COLLECTOR_CLI or the build folder.

lan_dir=${COLLECTOR_TEAM_DIR:-$here/run/team-lan}
lan_data=$lan_dir/pgdata
lan_admin=team_admin

lan_cli() {
  local c=${COLLECTOR_CLI:-}
  [ -n "$c" ] || for c in "$here/build/collector/cli/collector-cli" "$(command -v collector-cli || true)"; do
    [ -x "$c" ] && break
  done
  [ -n "$c" ] && [ -x "$c" ] || die "no collector-cli found (build it, or set COLLECTOR_CLI)"
  echo "$c"
}

lan_running() { [ -d "$lan_data" ] && as_server "$bin/pg_ctl" -D "$lan_data" status >/dev/null 2>&1; }

lan_psql() {
  as_server "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$lan_dir" -p "$(cat "$lan_dir/port")" -U postgres -d postgres "$@"
}

lan() {
  local address=${1:-} port=${2:-5432}
  [ -n "$address" ] || die "usage: $0 lan ADDRESS [PORT] (the address of this machine the team reaches it on)"
  # Only an address or a host name: it goes into the configuration and the certificate.
  [[ "$address" =~ ^[A-Za-z0-9]([A-Za-z0-9.:-]*[A-Za-z0-9])?$ ]] || die "\"$address\" is no address or host name"
  [[ "$port" =~ ^[0-9]{1,5}$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "\"$port\" is no port"
  [ -x "$bin/initdb" ] || die "no PostgreSQL server programs in $bin (install Debian's postgresql)"
  command -v openssl >/dev/null || die "openssl is needed to make the server's certificate"
  local cli; cli=$(lan_cli)
  server_folder "$lan_dir"
  if [ ! -f "$lan_data/PG_VERSION" ]; then
    local san
    if [[ "$address" =~ ^[0-9.]+$ || "$address" == *:* ]]; then san="IP:$address"; else san="DNS:$address"; fi
    local tls=$lan_dir/tls
    mkdir -p "$tls"
    (
      umask 077
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -keyout "$tls/ca.key" -out "$tls/ca.crt" -subj "/CN=collector team CA ($address)" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=$address"
      printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$tls/server.ext"
      openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
        -days 825 -extfile "$tls/server.ext" -out "$tls/server.crt"
    ) >"$lan_dir/openssl.log" 2>&1 || die "openssl failed: see $lan_dir/openssl.log"
    chmod 644 "$tls/ca.crt" "$tls/server.crt"
    [ "$(id -u)" -ne 0 ] || chown -R postgres: "$tls"
    as_server "$bin/initdb" -D "$lan_data" -U postgres --auth-local=peer --auth-host=scram-sha-256 \
      -E UTF8 --locale=C --no-instructions >"$lan_dir/initdb.log" 2>&1 \
      || die "initdb failed: see $lan_dir/initdb.log"
    echo "$port" >"$lan_dir/port"
    echo "$address" >"$lan_dir/address"
    as_server tee -a "$lan_data/postgresql.conf" >/dev/null <<CONF

# scripts/team-server.sh lan
listen_addresses = '$address'
port = $port
unix_socket_directories = '$lan_dir'
ssl = on
ssl_cert_file = '$tls/server.crt'
ssl_key_file = '$tls/server.key'
ssl_ca_file = '$tls/ca.crt'
ssl_min_protocol_version = 'TLSv1.2'
password_encryption = 'scram-sha-256'
CONF
    # Logins over TLS with a SCRAM password only; the socket for the OS user
    # postgres alone. Nothing else gets in (no trust, no plain TCP).
    as_server tee "$lan_data/pg_hba.conf" >/dev/null <<HBA
# scripts/team-server.sh lan: TLS and SCRAM-SHA-256 only
local    all  postgres                 peer
hostssl  all  all       0.0.0.0/0      scram-sha-256
hostssl  all  all       ::/0           scram-sha-256
HBA
  fi
  [ "$(cat "$lan_dir/address")" = "$address" ] || die "this server was made for $(cat "$lan_dir/address"), not $address ($lan_dir)"
  port=$(cat "$lan_dir/port")
  if ! lan_running; then
    as_server "$bin/pg_ctl" -D "$lan_data" -l "$lan_dir/server.log" -w -t 60 start >/dev/null \
      || die "the server did not start: see $lan_dir/server.log"
  fi
  # The team's admin login, its password generated and kept in its
  # connection file only (readable by whoever runs this script).
  local admin_file=$lan_dir/admin.collector-team
  if [ ! -f "$admin_file" ]; then
    local password
    password=$(openssl rand -base64 32 | tr -dc 'A-Za-z0-9' | head -c 24)
    [ ${#password} -eq 24 ] || die "cannot make a password"
    if lan_psql -tAc "SELECT 1 FROM pg_roles WHERE rolname = '$lan_admin'" | grep -q 1; then
      lan_psql -v pw="$password" <<SQL >/dev/null
ALTER ROLE $lan_admin PASSWORD :'pw';
SQL
    else
      lan_psql -v pw="$password" <<SQL >/dev/null
CREATE ROLE $lan_admin LOGIN CREATEROLE PASSWORD :'pw';
GRANT pg_signal_backend TO $lan_admin;
SQL
    fi
    lan_psql -tAc "SELECT 1 FROM pg_database WHERE datname = '$database'" | grep -q 1 \
      || lan_psql -c "CREATE DATABASE $database OWNER $lan_admin" >/dev/null
    (
      umask 077
      {
        echo "# The team's admin login on $address: keep it to yourself."
        echo "host=$address"
        echo "port=$port"
        echo "dbname=$database"
        echo "schema=${COLLECTOR_STORE_SCHEMA:-collector}"
        echo "user=$lan_admin"
        echo "password=$password"
        echo "sslmode=verify-full"
        cat "$lan_dir/tls/ca.crt"
      } >"$admin_file"
    )
  fi
  "$cli" --store "$admin_file" --team-setup || die "--team-setup failed"
  cat <<TEXT

The team's server listens on $address:$port (TLS, SCRAM-SHA-256 passwords only).
Add a person (worker; --role viewer reads only, --role admin may delete):
  $cli --store $admin_file --team-add NAME
and give them NAME.collector-team: collector-cli --store NAME.collector-team, or
数据库设置 > 导入连接文件… in the window. Take a login away:
  $cli --store $admin_file --team-remove NAME
The server's CA certificate: $lan_dir/tls/ca.crt (in every connection file).
Stop the server: $0 lan-stop
TEXT
}

lan_stop() {
  if ! lan_running; then echo "team-server: not running" >&2; return 0; fi
  as_server "$bin/pg_ctl" -D "$lan_data" -m fast -w stop >/dev/null
  echo "team-server: stopped" >&2
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  uri) print_uri ;;
  status) if running; then echo "running: $(print_uri)"; else echo "stopped"; exit 3; fi ;;
  lan) shift; lan "$@" ;;
  lan-stop) lan_stop ;;
  *) echo "usage: $0 start|stop|uri|status | lan ADDRESS [PORT] | lan-stop" >&2; exit 2 ;;
esac
