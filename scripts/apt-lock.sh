# apt-get that waits for another package installation instead of failing.
# Sourced by install-deps.sh and build-windows.sh, which set SUDO and define
# say() (a line of their own on standard output) before sourcing it.
#
# Another package installation (an unattended upgrade, a second script) holds
# the package manager's locks: wait for it, up to 10 minutes, instead of
# failing at once. apt-get waits for the dpkg lock itself
# (DPkg::Lock::Timeout); the lock of the package lists, which `apt-get update`
# takes, has no such option, so the update is tried again while it is held.
lock_wait_s=600
told_wait=0
say_waiting() {
  if [ "$told_wait" = 0 ]; then
    say "waiting for another package installation to finish (up to 10 minutes)"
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
