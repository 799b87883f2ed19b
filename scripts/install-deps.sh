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
  python3-openpyxl python3-selenium chromium chromium-driver
  fonts-wqy-microhei xvfb xauth libxtst6 libx11-6
  curl
  libpq-dev postgresql qt6-translations-l10n openssl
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

say() { echo "install-deps: $*"; }
# shellcheck source=scripts/apt-lock.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-lock.sh"

echo "install-deps: installing ${missing[*]}"
update_lists
if dpkg_locked; then say_waiting; fi
apt_get install -y -qq --no-install-recommends "${missing[@]}"
