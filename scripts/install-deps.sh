#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to re-run: installed packages are skipped, and `apt-get update` runs
# only once, and only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libcurl4-openssl-dev libboost-regex-dev libsqlite3-dev sqlite3
  libxlsxwriter-dev libsodium-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  qt6-base-dev libgl-dev
  python3-openpyxl
  fonts-wqy-microhei xvfb xauth libxtst6 libx11-6
  curl
  libpq-dev postgresql qt6-translations-l10n
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Another package installation (an unattended upgrade, a second script) holds
# the package manager's locks: wait for it, up to 10 minutes, instead of
# failing at once. apt-get waits for the dpkg lock itself
# (DPkg::Lock::Timeout); the lock of the package lists, which `apt-get update`
# takes, has no such option, so the update is tried again while it is held.
lock_wait_s=600
told_wait=0
say_waiting() {
  if [ "$told_wait" = 0 ]; then
    echo "install-deps: waiting for another package installation to finish (up to 10 minutes)"
    told_wait=1
  fi
}
apt_get() {
  $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$lock_wait_s "$@"
}
update_lists() {
  local waited=0 out
  while ! out=$(apt_get update -qq 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$out" || [ "$waited" -ge "$lock_wait_s" ]; then
      echo "$out" >&2
      return 1
    fi
    say_waiting
    sleep 5
    waited=$((waited + 5))
  done
  [ -z "$out" ] || echo "$out"
}

# True when another process holds the dpkg lock right now (`apt-get check`
# takes it; a zero timeout answers at once).
dpkg_locked() {
  local out
  ! out=$(apt_get -o DPkg::Lock::Timeout=0 check -qq 2>&1) && grep -q 'Could not get lock' <<<"$out"
}

echo "install-deps: installing ${missing[*]}"
update_lists
if dpkg_locked; then say_waiting; fi
apt_get install -y -qq --no-install-recommends "${missing[@]}"
