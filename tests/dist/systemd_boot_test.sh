#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package under a real systemd, driven as an operator drives it.
# A container (systemd-nspawn --boot, its own network namespace with only a
# loopback interface) boots over a copy-on-write view of this machine's
# system (an overlay whose lower layer is /, or the tree in
# NETJOB_TEST_ROOTFS, a debootstrap of Debian 12 or later with systemd) and
# the package built by dist_package is installed in it. Then:
#   - the install makes the account netjob (its own group, a member of lp);
#   - "systemctl enable --now netjob@PRT2" serves the port as netjob:lp,
#     with the directories and the socket the README promises;
#   - the running server is held by the unit's sandbox: no new privileges,
#     no capabilities, /etc and /usr read-only, its state, log and run
#     directories writable;
#   - a job from pipesend and one through CUPS reach the printer byte for
#     byte; "systemctl status" and "journalctl -u" show the log lines with
#     their priorities (the printer switched off gives W and E lines);
#   - netjob-adopt moves a socket:// queue to netjob@QUEUE, which prints it
#     and shows up in the status view, and moves it back;
#   - one "systemctl stop" while a slow printer still drains a job lets the
#     job finish whole;
#   - kill -9 of the server is restarted (the restart delay shortened by a
#     drop-in of the test's own), a reinstall restarts the instance, and an
#     enabled instance comes back after a reboot of the container;
#   - remove stops the instance and keeps the state, purge takes the state,
#     logs, run directory and the enable link.
# Nothing reaches the machine: the container's files are the overlay's, in a
# temporary directory, its network is its own, and no package comes from
# the network (the .deb is installed from its file). /usr/sbin/policy-rc.d,
# which container images carry to keep services from starting, is removed
# in the container only (README, "Install").
# Needs root, overlayfs and systemd-nspawn (Debian's systemd-container);
# skips (77) with the reason otherwise.
# Arguments: build directory, source directory.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "== $((SECONDS - START)) s: $*"; }

# --- inside a mount and pid namespace of the test's own --------------------
in_namespaces() {
    local T=$1 DEB=$2 LOWER=$3
    START=$SECONDS
    # A name of its own: $$ is small and alike in every pid namespace.
    MACHINE_TAG=$(od -An -N4 -tx4 /dev/urandom | tr -d " ")
    local S=$T/scratch
    mkdir "$S"
    mount -t tmpfs -o mode=0700 tmpfs "$S"
    mkdir "$S/upper" "$S/work" "$S/root"
    mount -t overlay overlay -o "lowerdir=$LOWER,upperdir=$S/upper,workdir=$S/work" "$S/root"
    R=$S/root
    PRINTED=$R$PRINTED_IN
    # systemd-nspawn keeps a directory per container below /run/systemd/nspawn
    # of the machine: here it is the namespace's own.
    mount -t tmpfs -o mode=0755 tmpfs /run

    # The container is a machine of its own: its own machine id (nspawn
    # refuses to share the journal of an equal one), no policy-rc.d, and
    # only what the checks need started at boot (the machine's own enabled
    # services, timers and sockets stay off; apt's daily timers would fight
    # dpkg for its lock).
    [ -x "$R/lib/systemd/systemd" ] || fail "$LOWER has no systemd"
    [ ! -e "$R/usr/sbin/netjob" ] || fail "netjob is installed in $LOWER already: the test installs it fresh"
    cat /proc/sys/kernel/random/uuid | tr -d - >"$R/etc/machine-id"
    rm -f "$R/usr/sbin/policy-rc.d"
    local wants unit
    for wants in "$R"/etc/systemd/system/*.wants; do
        [ -d "$wants" ] || continue
        case "${wants##*/}" in sysinit.target.wants | getty.target.wants) continue ;; esac
        for unit in "$wants"/*; do
            case "${unit##*/}" in cups.service | cups.socket | cups.path) ;; *) rm -f "$unit" ;; esac
        done
    done
    mkdir -p "$R/root/netjob-test"
    cp "$DEB" "$R/root/netjob-test/netjob.deb"
    head -c 70000 /dev/urandom >"$R/root/netjob-test/job1"
    head -c 50000 /dev/urandom >"$R/root/netjob-test/job2"
    head -c 2500000 /dev/urandom >"$R/root/netjob-test/job3"
    head -c 3000 /dev/urandom >"$R/root/netjob-test/job4"
    chmod 755 "$R/root" "$R/root/netjob-test"
    chmod 644 "$R"/root/netjob-test/job*

    own_cgroups
    trap leave_cgroups EXIT
    boot
    say "booted"

    # --- install --------------------------------------------------------------
    run env DEBIAN_FRONTEND=noninteractive dpkg -i /root/netjob-test/netjob.deb >"$T/install.log" 2>&1 ||
        { cat "$T/install.log" >&2; fail "dpkg -i failed"; }
    local passwd
    passwd=$(run getent passwd netjob) || fail "no account netjob after the install"
    [ "$(run id -gn netjob)" = netjob ] || fail "netjob's primary group is not its own: $(run id -gn netjob)"
    run id -nG netjob | grep -qw lp || fail "netjob is not a member of lp"
    [ "$(cut -d: -f6 <<<"$passwd")" = /var/lib/netjob ] || fail "netjob's home: $passwd"
    [ "$(run systemctl is-enabled netjob@PRT2.service 2>/dev/null)" = disabled ] ||
        fail "an instance is enabled right after the install"

    # Two printers on the container's loopback, as services of its own: PRT2's
    # at full speed, SLOW's reading 1 MB/s.
    # The container's network is its own, so fixed ports are free.
    printer fast 9100
    printer slow 9101 --rate 1000000
    run mkdir -p /etc/netjob
    # NETJOB_OPEN_TIMEOUT: a switched-off printer ends its job in 2 s, not 15 min.
    # PRT2's file from the example as the package installs it, uncompressed.
    run cp /usr/share/doc/netjob/netjob.env.example /etc/netjob/PRT2.env ||
        fail "no /usr/share/doc/netjob/netjob.env.example to copy"
    sed -i 's|^NETJOB_URL=.*|NETJOB_URL=tcp://127.0.0.1:9100|' "$R/etc/netjob/PRT2.env"
    printf 'NETJOB_JOB_PAUSE=0\nNETJOB_OPEN_TIMEOUT=2\n' >>"$R/etc/netjob/PRT2.env"
    printf 'NETJOB_URL=tcp://127.0.0.1:9101\nNETJOB_JOB_PAUSE=0\n' >"$R/etc/netjob/SLOW.env"

    # --- enable and start -------------------------------------------------------
    run systemctl enable --now netjob@PRT2 >"$T/enable.out" 2>&1 || { cat "$T/enable.out" >&2; fail "enable --now netjob@PRT2"; }
    [ "$(run systemctl is-enabled netjob@PRT2.service)" = enabled ] || fail "netjob@PRT2 is not enabled"
    serving PRT2
    local pid
    pid=$(main_pid PRT2)
    # /proc/PID belongs to the process's user and group.
    [ "$(run stat -c '%U %G' "/proc/$pid")" = "netjob lp" ] ||
        fail "the server runs as $(run stat -c '%U %G' "/proc/$pid")"
    local entry
    for entry in "/run/netjob 750 netjob lp" "/var/lib/netjob 750 netjob lp" "/var/log/netjob 750 netjob lp" \
        "/var/lib/netjob/metrics 750 netjob lp" "/run/netjob/PIPE/PRT2 660 netjob lp"; do
        set -- $entry
        [ "$(run stat -c '%a %U %G' "$1")" = "$2 $3 $4" ] || fail "$1 is $(run stat -c '%a %U %G' "$1"), expected $2 $3 $4"
    done
    say "enabled and serving"

    # --- the sandbox in force ---------------------------------------------------
    local status
    status=$(run cat "/proc/$pid/status")
    grep -qx $'NoNewPrivs:\t1' <<<"$status" || fail "the server may gain privileges: $(grep NoNewPrivs <<<"$status")"
    local cap
    for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
        grep -qx "$cap:[[:space:]]*0*" <<<"$status" || fail "the server holds capabilities: $(grep "^$cap" <<<"$status")"
    done
    # The file systems as the server sees them, in its mount namespace: even
    # root could not write /etc or /usr there; the server's user may write
    # its own directories.
    local dir
    for dir in /etc /usr /usr/sbin /var/lib /var/log; do
        ! run nsenter -t "$pid" -m touch "$dir/.netjob-test" 2>"$T/touch.err" || fail "$dir is writable for the server"
        grep -q 'Read-only file system' "$T/touch.err" || fail "$dir is not read-only for the server: $(cat "$T/touch.err")"
    done
    for dir in /var/lib/netjob /var/lib/netjob/metrics /var/log/netjob /run/netjob; do
        in_service "$pid" touch "$dir/.netjob-test" || fail "the server may not write into $dir"
        in_service "$pid" rm "$dir/.netjob-test"
    done
    say "sandbox checked"

    # --- print: pipesend, then CUPS -----------------------------------------------
    as_lp env KXRUNDIR=/run/netjob pipesend --no-progress PRT2 /root/netjob-test/job1 >"$T/pipesend.out" 2>&1 ||
        { cat "$T/pipesend.out" >&2; fail "pipesend ended with $?"; }
    printed fast 1 job1
    if [ -x "$R/usr/sbin/cupsd" ]; then
        run systemctl start cups.service
        run lpadmin -p PRT2 -E -v netjob:/PIPE/PRT2 || fail "lpadmin refused netjob:/PIPE/PRT2"
        run lp -d PRT2 -o raw /root/netjob-test/job2 >/dev/null || fail "lp refused the job"
        wait_for 30 cups_done || fail "CUPS did not complete the job: $(run lpstat -l -o PRT2)"
        printed fast 2 job2
        say "printed through pipesend and CUPS"
        adopt_a_queue
    else
        # A root without CUPS: the backend as CUPS runs it, as lp.
        as_lp env DEVICE_URI=netjob:/PIPE/PRT2 /usr/lib/cups/backend/netjob 2 alice job2 1 '' \
            /root/netjob-test/job2 >"$T/backend.out" 2>&1 || { cat "$T/backend.out" >&2; fail "the backend ended with $?"; }
        printed fast 2 job2
        say "printed through pipesend and the CUPS backend (no cupsd in $LOWER)"
    fi

    # --- status and the journal ---------------------------------------------------
    run systemctl status --no-pager -n 20 netjob@PRT2 >"$T/status.out" 2>&1 || fail "systemctl status: not active"
    grep -q 'Active: active (running)' "$T/status.out" || { cat "$T/status.out" >&2; fail "status is not active (running)"; }
    grep -q 'End #2' "$T/status.out" || { cat "$T/status.out" >&2; fail "status does not show the log's last lines"; }
    # The printer switched off: the job is not delivered, with a W line while
    # netjob retries and an E line when it gives up.
    run systemctl stop netjob-test-fast
    ! as_lp env KXRUNDIR=/run/netjob pipesend --no-progress PRT2 /root/netjob-test/job4 >"$T/pipesend4.out" 2>&1 ||
        fail "a job to a switched-off printer was reported delivered"
    printer fast 9100
    run journalctl -u netjob@PRT2 -o json --output-fields=PRIORITY,MESSAGE --no-pager >"$T/journal.json"
    # Each line at its level's priority: "20261217-101500 I NETJOB:0059 Job #1 ...".
    priority_of() { grep -E "\"MESSAGE\":\"[0-9]+-[0-9]+ $2 NETJOB:[0-9A-F]+ $3" "$T/journal.json" | grep -q "\"PRIORITY\":\"$1\""; }
    priority_of 6 I 'Job #1 ' || { cat "$T/journal.json" >&2; fail "the journal has no 'I Job #1' line at priority 6 (info)"; }
    priority_of 5 N 'Port ' || { cat "$T/journal.json" >&2; fail "the journal has no N line at priority 5 (notice)"; }
    priority_of 4 W 'Printer tcp://127.0.0.1:9100 unreachable' ||
        { cat "$T/journal.json" >&2; fail "the journal has no W line at priority 4 (warning)"; }
    priority_of 3 E 'Open tcp://127.0.0.1:9100 rc=' ||
        { cat "$T/journal.json" >&2; fail "the journal has no E line at priority 3 (err)"; }
    run journalctl -u netjob@PRT2 -p err --no-pager -o cat >"$T/errors.out"
    grep -q ' E NETJOB:[0-9A-F]* Open ' "$T/errors.out" || fail "journalctl -p err does not show the E line"
    ! grep -q ' [WNID] NETJOB:' "$T/errors.out" || fail "journalctl -p err shows lines below err: $(grep ' [WNID] NETJOB:' "$T/errors.out")"
    say "status and journal checked"

    # --- one stop while a slow printer drains a job ---------------------------------
    run systemctl enable --now netjob@SLOW >/dev/null 2>&1 || fail "enable --now netjob@SLOW"
    serving SLOW
    as_lp env KXRUNDIR=/run/netjob pipesend --no-progress SLOW /root/netjob-test/job3 >"$T/pipesend3.out" 2>&1 &
    local sender=$!
    wait_for 20 test -s "$PRINTED/slow/job00001.prn" || fail "the slow printer got nothing"
    local stopped=$SECONDS
    run systemctl stop netjob@SLOW || fail "systemctl stop netjob@SLOW failed"
    local rc=0
    wait "$sender" || rc=$?
    if [ $rc -eq 0 ] && cmp -s "$R/root/netjob-test/job3" "$PRINTED/slow/job00001.prn"; then
        say "one stop finished the slow printer's job whole ($((SECONDS - stopped)) s)"
    else
        cat "$T/pipesend3.out" >&2
        fail "one stop cut the job a slow printer was draining: pipesend ended with $rc," \
            "the printer has $(stat -c %s "$PRINTED/slow/job00001.prn") of 2500000 bytes"
    fi
    run systemctl disable netjob@SLOW >/dev/null 2>&1

    # --- crash and restart ------------------------------------------------------------
    run mkdir -p /etc/systemd/system/netjob@PRT2.service.d
    printf '[Service]\nRestartSec=1s\n' >"$R/etc/systemd/system/netjob@PRT2.service.d/restart-soon.conf"
    run systemctl daemon-reload
    pid=$(main_pid PRT2)
    run kill -9 "$pid"
    wait_for 30 restarted PRT2 "$pid" ||
        fail "netjob@PRT2 was not restarted after kill -9"
    serving PRT2
    run journalctl -u netjob@PRT2 --no-pager -o cat | grep -q 'Main process exited, code=killed, status=9/KILL' ||
        fail "the journal does not say the server was killed"
    say "restarted after kill -9"

    # --- reinstall restarts -----------------------------------------------------------
    pid=$(main_pid PRT2)
    run env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --reinstall \
        /root/netjob-test/netjob.deb >"$T/reinstall.log" 2>&1 || { cat "$T/reinstall.log" >&2; fail "the reinstall failed"; }
    serving PRT2
    [ "$(main_pid PRT2)" != "$pid" ] || fail "the reinstall did not restart netjob@PRT2"
    as_lp env KXRUNDIR=/run/netjob pipesend --no-progress PRT2 /root/netjob-test/job4 >"$T/pipesend5.out" 2>&1 ||
        { cat "$T/pipesend5.out" >&2; fail "no job after the reinstall"; }
    printed fast 1 job4
    say "reinstalled: restarted"

    # --- reboot ---------------------------------------------------------------------------
    run systemctl reboot >/dev/null 2>&1 || true
    rc=0
    wait "$NSPAWN" || rc=$?
    # nspawn ends with 133 when the container asks for a reboot.
    [ $rc -eq 133 ] || fail "the container did not reboot (nspawn ended with $rc)"
    boot
    printer fast 9100
    serving PRT2
    [ "$(run systemctl is-active netjob@SLOW.service)" != active ] || fail "the disabled netjob@SLOW started at boot"
    as_lp env KXRUNDIR=/run/netjob pipesend --no-progress PRT2 /root/netjob-test/job1 >"$T/pipesend6.out" 2>&1 ||
        { cat "$T/pipesend6.out" >&2; fail "no job after the reboot"; }
    printed fast 1 job1
    say "rebooted: netjob@PRT2 serves again"

    # --- remove, purge -----------------------------------------------------------------------
    run env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq netjob >"$T/remove.log" 2>&1 ||
        { cat "$T/remove.log" >&2; fail "apt-get remove failed"; }
    [ "$(run systemctl is-active netjob@PRT2.service)" != active ] || fail "the removal left netjob@PRT2 running"
    [ ! -e "$R/usr/sbin/netjob" ] || fail "/usr/sbin/netjob is still there after the removal"
    [ -d "$R/var/lib/netjob" ] && [ -d "$R/var/log/netjob" ] || fail "the removal (not a purge) took the state or the logs"
    run env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq netjob >"$T/purge.log" 2>&1 ||
        { cat "$T/purge.log" >&2; fail "apt-get purge failed"; }
    for dir in /var/lib/netjob /var/log/netjob /run/netjob /etc/systemd/system/multi-user.target.wants/netjob@PRT2.service; do
        ! run test -e "$dir" -o -L "$dir" || fail "$dir is still there after the purge"
    done
    [ -f "$R/etc/netjob/PRT2.env" ] || fail "the purge took the operator's /etc/netjob/PRT2.env"
    run systemctl poweroff >/dev/null 2>&1 || true
    wait "$NSPAWN" || true
    say "removed and purged"
}

# systemd-nspawn --keep-unit puts the container below the caller's own
# control group, where a second test running meanwhile would put its own:
# the two systemds would share their services' groups and stop each other's
# processes. So each test runs in a group of its own, made here and removed
# at the end. Where no group can be made, the tests take turns (a lock).
CGROUPS=()
own_cgroups() {
    local bases=() base path dir
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        bases=("/sys/fs/cgroup:$(sed -n 's/^0:://p' /proc/self/cgroup)")
    else
        [ -f /sys/fs/cgroup/unified/cgroup.controllers ] &&
            bases+=("/sys/fs/cgroup/unified:$(sed -n 's/^0:://p' /proc/self/cgroup)")
        [ -d /sys/fs/cgroup/systemd ] &&
            bases+=("/sys/fs/cgroup/systemd:$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)")
    fi
    for base in "${bases[@]}"; do
        path=${base#*:}
        dir=${base%%:*}${path%/}/netjobtest-$MACHINE_TAG
        if mkdir "$dir" 2>/dev/null && echo 0 >"$dir/cgroup.procs" 2>/dev/null; then
            CGROUPS+=("$dir")
        else
            rmdir "$dir" 2>/dev/null || true
            CGROUPS=()
            exec 9>/tmp/netjob-systemd-boot.lock
            say "no control group of its own; waiting for other container tests"
            flock 9
            return 0
        fi
    done
}
leave_cgroups() {
    [ -z "${NSPAWN:-}" ] || { kill "$NSPAWN" 2>/dev/null && wait "$NSPAWN" 2>/dev/null; } || true
    local dir
    for dir in "${CGROUPS[@]}"; do
        echo 0 >"${dir%/*}/cgroup.procs" 2>/dev/null || true
        find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
}

# The container boots; LEADER is its init as this namespace sees it.
boot() {
    local ns_log=$T/nspawn.$SECONDS.log
    systemd-nspawn --quiet --directory="$R" --boot --private-network --register=no --keep-unit \
        --link-journal=no --machine="netjobtest-$MACHINE_TAG" --console=pipe >"$ns_log" 2>&1 </dev/null &
    NSPAWN=$!
    LEADER=
    local deadline=$((SECONDS + 60))
    while [ $SECONDS -lt $deadline ]; do
        kill -0 "$NSPAWN" 2>/dev/null || { cat "$ns_log" >&2; fail "systemd-nspawn ended during the boot"; }
        LEADER=$(pgrep -P "$NSPAWN" -x systemd | head -1) || true
        if [ -n "$LEADER" ] && nsenter -t "$LEADER" -a test -S /run/systemd/private 2>/dev/null; then
            break
        fi
        LEADER=
        sleep 0.2
    done
    [ -n "$LEADER" ] || { cat "$ns_log" >&2; fail "the container's systemd did not come up in 60 s"; }
    local state
    state=$(timeout 60 nsenter -t "$LEADER" -a systemctl is-system-running --wait 2>/dev/null) || true
    if [ "$state" != running ]; then
        run systemctl --failed --no-pager >&2 || true
        fail "the container booted to '$state', not 'running'"
    fi
}

# A command in the container, as root, with a clean environment.
run() { nsenter -t "$LEADER" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# ... as CUPS's user lp, as the backend and pipesend run for CUPS.
as_lp() { run setpriv --reuid=lp --regid=lp --init-groups "$@"; }
# ... as the server's user in the server's own mount namespace: what the
# server itself may do to the files.
in_service() {
    local pid=$1
    shift
    run nsenter -t "$pid" -m setpriv --reuid=netjob --regid=lp --init-groups "$@"
}
main_pid() { run systemctl show -P MainPID "netjob@$1.service"; }
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}
# The instance is active and its pipe's socket is there.
active_with_pipe() { run systemctl -q is-active "netjob@$1.service" && run test -S "/run/netjob/PIPE/$1"; }
serving() {
    wait_for 30 active_with_pipe "$1" || {
        run systemctl status --no-pager "netjob@$1" >&2 || true
        fail "netjob@$1 does not serve"
    }
}
restarted() { local p; p=$(main_pid "$1"); [ "$p" != 0 ] && [ "$p" != "$2" ]; }
cups_done() { [ -z "$(run lpstat -o PRT2 2>/dev/null)" ]; }
# A loopback printer NAME on the container's port PORT, a transient service
# netjob-test-NAME, that stores its jobs in PRINTED/NAME (on the overlay, so
# that the test sees them too).
PRINTED_IN=/var/lib/netjob-test
printer() {
    local name=$1 port=$2
    shift 2
    run rm -rf "$PRINTED_IN/$name" "$PRINTED_IN/$name.port"
    run mkdir -p "$PRINTED_IN"
    run systemd-run --quiet --collect --unit="netjob-test-$name" loopprinter --dir "$PRINTED_IN/$name" \
        --port-file "$PRINTED_IN/$name.port" "$@" "tcp://127.0.0.1:$port" ||
        fail "the printer $name did not start"
    wait_for 20 test -s "$PRINTED/$name.port" || {
        run systemctl status --no-pager "netjob-test-$name" >&2 || true
        fail "the printer $name did not listen"
    }
}
# netjob-adopt under the real systemd: a socket:// queue moves to a port of
# its own (its .env file, netjob@QUEUE enabled and started, the device
# switched), prints through netjob, shows in the status view, and moves back.
queue_done() { [ -z "$(run lpstat -o "$1" 2>/dev/null)" ]; }
adopt_a_queue() {
    printer site 9102
    run lpadmin -p SITE1 -E -v socket://127.0.0.1:9102 || fail "lpadmin refused socket://127.0.0.1:9102"
    run netjob-adopt --wait 20 SITE1 >"$T/adopt.out" 2>&1 || { cat "$T/adopt.out" >&2; fail "netjob-adopt SITE1 failed"; }
    [ "$(run lpstat -v SITE1)" = "device for SITE1: netjob:/PIPE/SITE1" ] ||
        fail "SITE1 after netjob-adopt: $(run lpstat -v SITE1)"
    run systemctl -q is-enabled netjob@SITE1.service || fail "netjob-adopt did not enable netjob@SITE1"
    run grep -qx 'NETJOB_URL=tcp://127.0.0.1:9102' /etc/netjob/SITE1.env || fail "SITE1.env: $(run cat /etc/netjob/SITE1.env)"
    run lp -d SITE1 -o raw /root/netjob-test/job1 >/dev/null || fail "lp refused the job for SITE1"
    wait_for 30 queue_done SITE1 || fail "CUPS did not complete SITE1's job: $(run lpstat -l -o SITE1)"
    printed site 1 job1
    run netjob-adopt status >"$T/adopt-status.out" 2>&1 || { cat "$T/adopt-status.out" >&2; fail "netjob-adopt status failed"; }
    grep -Eq '^SITE1 +tcp://127\.0\.0\.1:9102 +up ' "$T/adopt-status.out" ||
        { cat "$T/adopt-status.out" >&2; fail "the status view does not show SITE1 up"; }
    run netjob-adopt --undo SITE1 >"$T/undo.out" 2>&1 || { cat "$T/undo.out" >&2; fail "netjob-adopt --undo SITE1 failed"; }
    [ "$(run lpstat -v SITE1)" = "device for SITE1: socket://127.0.0.1:9102" ] ||
        fail "SITE1 after --undo: $(run lpstat -v SITE1)"
    ! run systemctl -q is-active netjob@SITE1.service || fail "netjob@SITE1 still runs after --undo"
    run lpadmin -x SITE1
    run systemctl stop netjob-test-site
    say "netjob-adopt moved SITE1 to netjob@SITE1 and back; printed through it"
}
# The printer's job N is the file under /root/netjob-test, byte for byte.
printed() {
    local got=$PRINTED/$1/job$(printf %05d "$2").prn
    wait_for 10 test -f "$got" || fail "the printer $1 has no job $2"
    cmp -s "$R/root/netjob-test/$3" "$got" || fail "the printer $1's job $2 is not $3 byte for byte"
}

if [ "${1:-}" = --in-namespaces ]; then
    shift
    in_namespaces "$@"
    exit 0
fi

BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: booting a container needs root"
    exit 77
fi
if ! command -v systemd-nspawn >/dev/null; then
    source "$SRC/scripts/packages.sh"
    ensure_packages systemd-container >/dev/null 2>&1 || true
    command -v systemd-nspawn >/dev/null || { echo "SKIP: systemd-nspawn (systemd-container) is not installed"; exit 77; }
fi
if ! grep -qw overlay /proc/filesystems && ! modprobe overlay 2>/dev/null; then
    echo "SKIP: the kernel has no overlayfs for the container's copy-on-write root"
    exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: no mount namespace here (unshare --mount failed)"
    exit 77
fi
LOWER=${NETJOB_TEST_ROOTFS:-/}
[ -d "$LOWER" ] || fail "NETJOB_TEST_ROOTFS=$LOWER is not a directory"

# The package dist_package built and checked (its fixture), else one built
# here.
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
DEB=$(ls "$BUILD"/dist-package/netjob_*.deb 2>/dev/null | head -1) || true
if [ -z "$DEB" ]; then
    NETJOB_PACKAGE_JOBS=${NETJOB_PACKAGE_JOBS:-4} bash "$SRC/scripts/package.sh" "$T/out" >"$T/package.log" 2>&1 ||
        { cat "$T/package.log" >&2; fail "scripts/package.sh failed"; }
    DEB=$(ls "$T"/out/netjob_*.deb)
fi
start=$SECONDS
unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
    bash "$0" --in-namespaces "$T" "$DEB" "$LOWER"
echo "== systemd boot test: $((SECONDS - start)) s"
