#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package as an operator meets it. scripts/package.sh builds it
# (lintian clean), then in a scratch root, a copy-on-write view of this
# machine's system in a mount namespace of its own, so that nothing reaches
# the machine and other tests running meanwhile see nothing of it:
#   1. dpkg installs it: the account netjob exists at once, every file is in
#      its place with its mode, no instance of the unit is enabled;
#   2. the installed server runs as the unit says (user, group, umask,
#      directories, environment, the port's environment file, ExecStart),
#      and one job goes through it to the installed loopprinter from the
#      installed pipesend and one from the installed CUPS backend, both run
#      as CUPS's user lp, byte for byte;
#   3. the instance is enabled as the README says, then the package is
#      removed and purged: the programs, the server's state, logs and run
#      directory and the enabled instance's link are gone, and the system's
#      file list is the one from before the install, but for dpkg's and the
#      account's own books.
# Needs root (mount namespaces, dpkg); the machine's own dpkg database,
# users and files are never touched.
# Arguments: build directory, source directory.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# What dpkg and the account leave by design, as paths below the root: dpkg's
# database and log, the man page index that dpkg's trigger updates, and the
# backup and lock files of the account databases (the account itself stays
# after a purge, as Debian keeps system accounts: files it owned may remain
# elsewhere, and a new install takes it up again).
BOOKS='^(var/lib/dpkg/|var/log/dpkg\.log$|var/cache/man/|var/cache/debconf/|etc/(passwd|group|shadow|gshadow)-$|etc/\.pwd\.lock$)'
# The system's trees that a package may change.
TREES=(etc usr var opt srv boot bin sbin lib lib32 lib64 libx32)

# The files of the scratch root below TREES, one path a line, sorted.
snapshot() {
    local root=$1 t tops=()
    for t in "${TREES[@]}"; do [ -e "$root/$t" ] && tops+=("$t"); done
    (cd "$root" && find "${tops[@]}" -xdev -path var/tmp -prune -o -print | LC_ALL=C sort)
}

# Runs in the new mount and pid namespaces: every mount below and every
# process started here ends with them.
in_scratch_root() {
    local T=$1 DEB=$2
    local S=$T/scratch
    mkdir "$S"
    mount -t tmpfs -o mode=0700 tmpfs "$S"
    mkdir "$S/upper" "$S/work" "$S/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$S/upper,workdir=$S/work" "$S/root"
    local R=$S/root
    mount -t proc proc "$R/proc"
    mount --rbind /dev "$R/dev"
    # Empty, as after a boot. Without /run/systemd/system the maintainer
    # scripts see no running systemd and leave the machine's alone.
    mount -t tmpfs -o mode=0755 tmpfs "$R/run"
    mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
    in_root() { chroot "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
    as_lp() { in_root setpriv --reuid=lp --regid=lp --init-groups "$@"; }

    snapshot "$R" >"$T/before"
    [ -s "$T/before" ] || fail "no file list of the scratch root"
    ! grep -q '^usr/sbin/netjob$' "$T/before" || fail "netjob is installed on this machine already"

    # --- 1. install ---------------------------------------------------------
    cp "$DEB" "$R/tmp/netjob.deb"
    in_root env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/netjob.deb >"$T/install.log" 2>&1 ||
        { cat "$T/install.log" >&2; fail "dpkg -i failed"; }
    in_root getent passwd netjob >"$T/passwd" || fail "no account netjob right after the install"
    [ "$(cut -d: -f6 "$T/passwd")" = /var/lib/netjob ] || fail "netjob's home is not /var/lib/netjob: $(cat "$T/passwd")"
    in_root id -nG netjob | grep -qw lp || fail "netjob is not a member of lp"
    local entry
    for entry in \
        "usr/sbin/netjob 755" "usr/sbin/netjob-adopt 755" "usr/bin/pipesend 755" "usr/bin/loopprinter 755" \
        "usr/lib/cups/backend/netjob 755" "lib/systemd/system/netjob@.service 644" \
        "usr/lib/sysusers.d/netjob.conf 644" "usr/share/man/man8/netjob.8.gz 644" \
        "usr/share/man/man8/netjob-adopt.8.gz 644" \
        "usr/share/man/man1/pipesend.1.gz 644" "usr/share/man/man1/loopprinter.1.gz 644" \
        "usr/share/doc/netjob/copyright 644" "usr/share/doc/netjob/netjob.env.example 644" \
        "usr/share/netjob/prometheus/netjob-rules.yml 644"; do
        set -- $entry
        [ -f "$R/$1" ] && [ ! -L "$R/$1" ] || fail "/$1 is not installed"
        [ "$(stat -c %a "$R/$1")" = "$2" ] || fail "/$1 has mode $(stat -c %a "$R/$1"), expected $2"
    done
    grep -qx 'License: Apache-2.0' "$R/usr/share/doc/netjob/copyright" &&
        grep -q '/usr/share/common-licenses/Apache-2.0' "$R/usr/share/doc/netjob/copyright" ||
        fail "the package's copyright file does not give the Apache License 2.0"
    [ -z "$(find "$R/etc/systemd/system" -name 'netjob@*' 2>/dev/null)" ] ||
        fail "the install enabled an instance: $(find "$R/etc/systemd/system" -name 'netjob@*')"

    # --- 2. one port, as netjob@PRT3 runs it ---------------------------------
    local UNIT=$R/lib/systemd/system/netjob@.service
    unit() { sed -n "s/^$1=//p" "$UNIT"; }
    local user group umask
    user=$(unit User) group=$(unit Group) umask=$(unit UMask)
    [ "$user" = netjob ] && [ "$group" = lp ] || fail "the unit runs as $user:$group"
    # The directories systemd makes for the unit: owned by its user and
    # group, with the unit's modes.
    local key base d
    for key in Runtime:/run State:/var/lib Logs:/var/log; do
        base=${key#*:}
        for d in $(unit "${key%%:*}Directory"); do
            in_root install -d -o "$user" -g "$group" -m "$(unit "${key%%:*}DirectoryMode")" "$base/$d"
        done
    done
    in_root loopprinter --dir /tmp/printed --port-file /tmp/printer.port tcp://127.0.0.1:0 \
        >"$T/printer.out" 2>&1 &
    local printer_pid=$!
    for _ in $(seq 100); do [ -s "$R/tmp/printer.port" ] && break; sleep 0.1; done
    [ -s "$R/tmp/printer.port" ] || { cat "$T/printer.out" >&2; fail "the installed loopprinter did not start"; }
    # The port's environment file, as the README has the operator write it.
    mkdir -p "$R/etc/netjob"
    printf 'NETJOB_URL=tcp://127.0.0.1:%s\nNETJOB_JOB_PAUSE=0\n' "$(cat "$R/tmp/printer.port")" >"$R/etc/netjob/PRT3.env"
    grep -qx 'EnvironmentFile=-/etc/netjob/%i.env' "$UNIT" || fail "the unit does not read /etc/netjob/%i.env"
    local env=() line
    while IFS= read -r line; do env+=("$line"); done < <(unit Environment)
    while IFS= read -r line; do env+=("$line"); done <"$R/etc/netjob/PRT3.env"
    local exec url
    exec=$(unit ExecStart)
    url=$(sed -n 's/^NETJOB_URL=//p' "$R/etc/netjob/PRT3.env")
    exec=${exec//%i/PRT3}
    exec=${exec//\$NETJOB_URL/$url}
    [ "${exec%% *}" = /usr/sbin/netjob ] || fail "the unit starts ${exec%% *}, not /usr/sbin/netjob"
    chroot "$R" env -i PATH=/usr/bin:/bin "${env[@]}" setpriv --reuid="$user" --regid="$group" --init-groups \
        sh -c "umask $umask && cd '$(unit WorkingDirectory)' && exec $exec" >"$T/netjob.out" 2>&1 &
    local netjob_pid=$!
    for _ in $(seq 100); do [ -S "$R/run/netjob/PIPE/PRT3" ] && break; sleep 0.1; done
    [ -S "$R/run/netjob/PIPE/PRT3" ] || { cat "$T/netjob.out" >&2; fail "the installed netjob does not serve PRT3"; }

    head -c 70000 /dev/urandom >"$R/tmp/job1"
    head -c 5000 /dev/urandom >"$R/tmp/job2"
    chmod 644 "$R/tmp/job1" "$R/tmp/job2"
    as_lp env KXRUNDIR=/run/netjob pipesend --no-progress PRT3 /tmp/job1 >"$T/pipesend.out" 2>&1 ||
        { cat "$T/pipesend.out" "$T/netjob.out" >&2; fail "the installed pipesend ended with $?"; }
    cmp -s "$R/tmp/job1" "$R/tmp/printed/job00001.prn" || fail "the printer did not receive pipesend's job byte for byte"
    # The backend as CUPS runs it: as lp, with the environment that
    # cups-files.conf gives it (netjob(8)).
    as_lp env KXRUNDIR=/run/netjob KXPROFILE=/var/lib/netjob/OS2SYS.INI \
        /usr/lib/cups/backend/netjob >"$T/discovery.out" 2>&1 || fail "the installed backend's discovery failed"
    grep -q 'netjob:/PIPE/PRT3' "$T/discovery.out" || { cat "$T/discovery.out" >&2; fail "the backend does not list PRT3"; }
    as_lp env KXRUNDIR=/run/netjob KXPROFILE=/var/lib/netjob/OS2SYS.INI DEVICE_URI=netjob:/PIPE/PRT3 \
        /usr/lib/cups/backend/netjob 2 alice job2 1 '' /tmp/job2 >"$T/backend.out" 2>&1 ||
        { cat "$T/backend.out" >&2; fail "the installed backend ended with $?"; }
    cmp -s "$R/tmp/job2" "$R/tmp/printed/job00002.prn" || fail "the printer did not receive the backend's job byte for byte"
    kill -TERM "$netjob_pid"
    local rc=0
    wait "$netjob_pid" || rc=$?
    [ $rc -eq 0 ] || { cat "$T/netjob.out" >&2; fail "the installed netjob ended with $rc on SIGTERM"; }
    kill -TERM "$printer_pid" 2>/dev/null || true
    wait "$printer_pid" 2>/dev/null || true
    [ "$(grep -c 'End #' "$R/var/log/netjob/PRT3.log")" -eq 2 ] || fail "the port's log has not two End lines"
    [ -f "$R/var/lib/netjob/metrics/PRT3.prom" ] || fail "no monitoring file in /var/lib/netjob/metrics"

    # --- 3. remove and purge --------------------------------------------------
    systemctl --root="$R" enable netjob@PRT3.service >"$T/enable.out" 2>&1 ||
        { cat "$T/enable.out" >&2; fail "systemctl enable netjob@PRT3 failed"; }
    local wants
    wants=$(find "$R/etc/systemd/system" -name 'netjob@PRT3.service' -type l)
    [ -n "$wants" ] || fail "systemctl enable made no link"
    # The operator's own file goes with the operator, not with the package.
    rm -r "$R/etc/netjob"
    in_root dpkg --remove netjob >"$T/remove.log" 2>&1 || { cat "$T/remove.log" >&2; fail "dpkg --remove failed"; }
    [ ! -e "$R/usr/sbin/netjob" ] || fail "/usr/sbin/netjob is still there after the removal"
    [ -d "$R/var/lib/netjob" ] || fail "the removal (not a purge) took the server's state"
    in_root dpkg --purge netjob >"$T/purge.log" 2>&1 || { cat "$T/purge.log" >&2; fail "dpkg --purge failed"; }
    for d in /var/lib/netjob /var/log/netjob /run/netjob; do
        [ ! -e "$R$d" ] || fail "$d is still there after the purge"
    done
    [ ! -L "$wants" ] || fail "the enabled instance's link is still there after the purge"

    snapshot "$R" >"$T/after"
    # Paths that are new since the install and that the scratch root made
    # (the machine may change meanwhile: other tests run), and paths that
    # went although the machine still has them.
    local p left=() gone=()
    while IFS= read -r p; do
        [[ $p =~ $BOOKS ]] && continue
        [ -e "$S/upper/$p" ] || [ -L "$S/upper/$p" ] || continue
        left+=("/$p")
    done < <(LC_ALL=C comm -13 "$T/before" "$T/after")
    while IFS= read -r p; do
        [[ $p =~ $BOOKS ]] && continue
        [ -e "/$p" ] || [ -L "/$p" ] || continue
        gone+=("/$p")
    done < <(LC_ALL=C comm -23 "$T/before" "$T/after")
    [ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
    [ ${#gone[@]} -eq 0 ] || fail "gone after the purge though not the package's: ${gone[*]}"
    echo "package ok: installed, printed 2 jobs, purged; $(wc -l <"$T/before") paths as before"
}

if [ "${1:-}" = --in-scratch-root ]; then
    shift
    in_scratch_root "$@"
    exit 0
fi

BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package in a scratch root needs root (mount namespaces, dpkg)"
    exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: no mount namespace here (unshare --mount failed), so no scratch root"
    exit 77
fi

# The scratch root is a view of this machine: a netjob already installed
# here would be in it before the install, and the install, the removal and
# the file lists would prove nothing about the package.
installed=$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' 'netjob*' 2>/dev/null | grep ' installed$' || true)
if [ -n "$installed" ]; then
    echo "SKIP: a netjob package is installed on this machine already ($(echo "$installed" | head -1)); the scratch root would hold it"
    exit 77
fi
if [ -e /usr/sbin/netjob ]; then
    echo "SKIP: /usr/sbin/netjob exists on this machine already (installed without dpkg?); the scratch root would hold it"
    exit 77
fi

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
start=$SECONDS
# The package, once built and lintian clean, is also left for the test
# under a real systemd (dist_systemd_boot), which needs no build of its own.
rm -rf "$BUILD/dist-package"
NETJOB_PACKAGE_JOBS=${NETJOB_PACKAGE_JOBS:-4} bash "$SRC/scripts/package.sh" "$T/out" >"$T/package.log" 2>&1 ||
    { cat "$T/package.log" >&2; fail "scripts/package.sh failed"; }
grep '^== ' "$T/package.log"
DEB=$(ls "$T"/out/netjob_*.deb)
[ -f "$DEB" ] || fail "no package in $T/out"
mkdir -p "$BUILD/dist-package"
cp "$DEB" "$BUILD/dist-package/"
# --kill-child: whatever the checks leave running ends with them.
unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
    bash "$0" --in-scratch-root "$T" "$DEB"
echo "== package test: $((SECONDS - start)) s"
