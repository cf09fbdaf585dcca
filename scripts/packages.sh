# SPDX-License-Identifier: Apache-2.0
# Debian packages the build, the tests and the demo need, and a function
# that installs the missing ones (as root, or through sudo).
BUILD_PACKAGES=(cmake make g++ pkg-config)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev netbase cups cups-client systemd groff-base man-db acl prometheus-node-exporter snmpd)
# systemd-nspawn boots the container of the test under a real systemd.
TEST_PACKAGES+=(systemd-container)
# promtool (prometheus) tests the alert rules.
TEST_PACKAGES+=(prometheus)
# The Debian package (scripts/package.sh), which the test run builds and
# checks.
PACKAGE_PACKAGES=("${BUILD_PACKAGES[@]}" build-essential debhelper dpkg-dev lintian)
TEST_PACKAGES+=("${PACKAGE_PACKAGES[@]}")
DEMO_PACKAGES=("${BUILD_PACKAGES[@]}" netbase)

# How long set-up waits for another package manager (an unattended upgrade,
# a second set-up) to let go of apt's and dpkg's locks, in seconds.
APT_LOCK_WAIT=${APT_LOCK_WAIT:-600}
APT_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# The first of apt's and dpkg's lock files that a process holds now, by the
# kernel's lock table (dpkg and apt take fcntl locks, which flock(1) cannot
# see); nothing when none is held or the table cannot be read.
held_apt_lock() {
  local f ino
  [ -r /proc/locks ] || return 0
  for f in "${APT_LOCKS[@]}"; do
    ino=$(stat -c %i "$f" 2>/dev/null) || continue
    # "1: POSIX  ADVISORY  WRITE 1234 08:01:4242 0 EOF"; a waiter's line
    # has "->" in the second field and holds nothing.
    if awk -v ino="$ino" '$2 != "->" { n = split($6, d, ":"); if (d[n] == ino) found = 1 } END { exit !found }' \
        /proc/locks; then
      echo "$f"
      return 0
    fi
  done
}

# Waits until no other process holds apt's or dpkg's locks, at most
# APT_LOCK_WAIT seconds. Then apt-get runs in any case: it waits the same
# time for dpkg's lock itself (DPkg::Lock::Timeout) and says what holds it.
wait_for_apt_locks() {
  local deadline=$((SECONDS + APT_LOCK_WAIT)) lock told=""
  while lock=$(held_apt_lock) && [ -n "$lock" ]; do
    if [ $SECONDS -ge $deadline ]; then
      echo "== $lock is still held after ${APT_LOCK_WAIT} s; trying anyway" >&2
      return 0
    fi
    if [ -z "$told" ]; then
      echo "== waiting up to ${APT_LOCK_WAIT} s for $lock (another package manager is at work)"
      told=1
    fi
    sleep 2
  done
}

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  local wait=(-o "DPkg::Lock::Timeout=$APT_LOCK_WAIT")
  wait_for_apt_locks
  "${sudo[@]}" apt-get "${wait[@]}" update -qq
  wait_for_apt_locks
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
}
