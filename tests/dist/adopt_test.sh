#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# netjob-adopt against a private cupsd with several socket:// queues and
# the real netjob, CUPS backend and loopback printers; systemctl is a stub
# that starts and stops netjob as netjob@.service would (the script is
# given it by NETJOB_SYSTEMCTL, as an operator may give another manager):
#   1. the list and --dry-run: what would move, and nothing changes;
#   2. --all moves the three socket:// queues (one with the socket backend's
#      options, one whose name is lower case) and refuses the two whose
#      names make no valid port name, each with the rule's reason; a job
#      queued before the move (its printer was down) prints once, through
#      netjob, when the printer comes back;
#   3. a second run changes nothing;
#   4. status: the moved ports in one table and as JSON, with a printer
#      that is down, one that takes no data and a healthy one;
#   5. --undo --all puts every moved queue back on its own socket:// URI and
#      stops its netjob, which the status view then shows stopped; a second
#      --undo changes nothing.
# Needs root (cupsd runs backends as lp).
# Arguments: build directory, source directory.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)

fail() {
    echo "FAIL: $*" >&2
    for f in "$T/out" "$T/status" "$T/status.json" "$T/systemctl.log" "$T/cups/log/error_log" "$T"/log/*.log "$T"/*.netjob.out; do
        [ -s "$f" ] || continue
        echo "---- $f (last lines)" >&2
        tail -n 30 "$f" | grep -v '^d \|^D \[' >&2 || true
    done
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: cupsd must run as root to run backends as lp"
    exit 77
fi
if ! command -v cupsd >/dev/null || ! command -v lpadmin >/dev/null || [ ! -x /usr/lib/cups/backend/socket ]; then
    source "$SRC/scripts/packages.sh"
    ensure_packages cups cups-client >/dev/null
fi
LP_GID=$(getent group lp | cut -d: -f3)
[ -n "$LP_GID" ] || fail "the group lp does not exist"
ADOPT=$SRC/tools/netjob-adopt
NETJOB=$BUILD/server/netjob
LOOPPRINTER=$BUILD/tools/loopprinter
BACKEND=$BUILD/dist/netjob-backend
for f in "$ADOPT" "$NETJOB" "$LOOPPRINTER" "$BACKEND"; do [ -x "$f" ] || fail "$f is not built"; done

T=$(mktemp -d /tmp/nj-adopt.XXXXXX)
chmod 755 "$T"
PIDS=()
source "$SRC/tests/support/cupsd.sh"  # cupsd_start, cupsd_backend, stop_pid
cleanup() {
    local pid f
    for f in "$T"/units/*.pid; do [ -f "$f" ] && PIDS+=("$(cat "$f")"); done
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    rm -rf "$T"
}
trap cleanup EXIT
wait_for() {
    local limit=$1 i
    shift
    for i in $(seq $((limit * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# --- the netjob side, as the unit lays it out ------------------------------
# netjob runs as root in group lp (the backend, lp, reaches its pipes).
install -d -o root -g "$LP_GID" -m 750 "$T/run" "$T/state" "$T/state/metrics"
install -d -m 700 "$T/log" "$T/units"
mkdir "$T/etc"
export KXRUNDIR=$T/run KXPROFILE=$T/state/OS2SYS.INI SYSLOG1=$T/log TMP=$T/log NETJOB_METRICS_DIR=$T/state/metrics
export NETJOB_JOB_PAUSE=0 NETJOB_OPEN_TIMEOUT=120 NETJOB_STALL_NOTICE=1 NETJOB_SNMP=off
unset KXTCPIP_TRACE KXSYSLOG KXLOGID JOURNAL_STREAM

# The stub service manager: "enable --now" and "disable --now" of
# netjob@INSTANCE.service, run as the unit runs the server: its .env file,
# then netjob INSTANCE $NETJOB_URL. Every call is logged.
cat >"$T/systemctl" <<EOF
#!/bin/bash
set -eu
echo "\$*" >>"$T/systemctl.log"
verb=\$1 now=\$2 unit=\$3
[ "\$now" = --now ] || { echo "stub systemctl: \$*" >&2; exit 1; }
instance=\$(systemd-escape --unescape --instance "\$unit")
pidfile="$T/units/\$unit.pid"
case \$verb in
enable)
    [ -f "\$pidfile" ] && kill -0 "\$(cat "\$pidfile")" 2>/dev/null && exit 0
    (
        set -a
        [ ! -f "$T/etc/\$instance.env" ] || . "$T/etc/\$instance.env"
        set +a
        umask 027
        exec setpriv --regid=$LP_GID --clear-groups "$NETJOB" "\$instance" \${NETJOB_URL:-}
    ) >"$T/\$instance.netjob.out" 2>&1 </dev/null &
    echo \$! >"\$pidfile"
    ;;
disable)
    [ -f "\$pidfile" ] || exit 0
    pid=\$(cat "\$pidfile")
    kill -TERM "\$pid" 2>/dev/null || true
    while kill -0 "\$pid" 2>/dev/null; do sleep 0.1; done
    rm -f "\$pidfile"
    ;;
*) echo "stub systemctl: \$*" >&2; exit 1 ;;
esac
EOF
chmod 755 "$T/systemctl"
export NETJOB_SYSTEMCTL=$T/systemctl NETJOB_ETC=$T/etc NETJOB_ADOPT_WAIT=10

# --- CUPS: three socket:// queues, and two whose names are no port names ---
cupsd_backend "$T/cups" "$BACKEND" netjob
cupsd_start "$T/cups" "SetEnv KXRUNDIR $T/run" "SetEnv KXPROFILE $T/state/OS2SYS.INI" ||
    { cat "$T/cups/cupsd.out" >&2; fail "the private cupsd did not start"; }
PIDS+=("$CUPSD_PID")
export CUPS_SERVER=$CUPS_SOCK

# A printer on a free port, or (down) only the port it will listen on.
start_printer() { # name [options]
    local name=$1
    shift
    mkdir -p "$T/printed-$name"
    "$LOOPPRINTER" --dir "$T/printed-$name" --port-file "$T/$name.port" "$@" \
        "tcp://127.0.0.1:${PORT[$name]:-0}" >"$T/printer-$name.out" 2>&1 &
    PRINTER_PID[$name]=$!
    PIDS+=($!)
    wait_for 10 test -s "$T/$name.port" || fail "the printer of $name did not start"
    PORT[$name]=$(cat "$T/$name.port")
}
declare -A PORT PRINTER_PID
start_printer Q1
start_printer q2 --pause-after 4096 --pause-until "$T/paper-added" --receive-buffer 4096
start_printer Q3
stop_pid "${PRINTER_PID[Q3]}"
rm -f "$T/Q3.port"
# Queue name, device URI; the last two are valid CUPS names but no port
# names: one with a %, one too long for a pipe name.
LONG=L$(printf '%073d' 0)
QUEUES=(
    "Q1 socket://127.0.0.1:${PORT[Q1]}"
    "q2 socket://127.0.0.1:${PORT[q2]}"
    "Q3 socket://127.0.0.1:${PORT[Q3]}/?waiteof=false"
    "A%B socket://127.0.0.1:${PORT[Q1]}"
    "$LONG socket://127.0.0.1:${PORT[Q1]}"
)
for row in "${QUEUES[@]}"; do
    set -- $row
    lpadmin -p "$1" -E -v "$2" >"$T/out" 2>&1 || fail "lpadmin could not add $1"
done
lpstat -v | sort >"$T/devices.before"

# A job for Q3 while its printer is down: the socket backend holds it.
head -c 200000 /dev/urandom >"$T/queued.bin"
id=$(lp -d Q3 -o raw "$T/queued.bin" | sed -n 's/^request id is Q3-\([0-9]*\).*/\1/p')
[ -n "$id" ] || fail "lp refused the job for Q3"
job_log() { grep -F "[Job $1] $2" "$T/cups/log/error_log"; }
wait_for 30 job_log "$id" "Started backend" || fail "CUPS did not start the socket backend for Q3's job"

# --- 1. the list and the dry run --------------------------------------------
"$ADOPT" >"$T/out" 2>&1 || fail "the list failed"
for q in Q1 q2 Q3; do
    url=tcp://127.0.0.1:${PORT[$q]}
    pipe=$(tr a-z A-Z <<<"$q")
    grep -q "^$q socket://.* -> netjob:/PIPE/$pipe NETJOB_URL=$url\$" "$T/out" || fail "the list does not show $q's move"
done
grep -qF "A%B socket://127.0.0.1:${PORT[Q1]} (not movable: a % is not allowed)" "$T/out" ||
    fail "the list does not say why A%B cannot move"

# (Refusals make the exit status 1.)
rc=0
"$ADOPT" --dry-run --all >"$T/out" 2>&1 || rc=$?
[ $rc -eq 1 ] || fail "the dry run of --all ended with $rc, not 1 (two queues refused)"
grep -qF "would run: $T/systemctl enable --now netjob@q2.service" "$T/out" || fail "the dry run does not show q2's start"
grep -qF "would run: lpadmin -p Q3 -v netjob:/PIPE/Q3" "$T/out" || fail "the dry run does not show Q3's switch"
grep -qF "would write $T/etc/Q1.env:" "$T/out" || fail "the dry run does not show Q1's .env file"
[ -z "$(ls "$T/etc")" ] || fail "the dry run wrote .env files"
[ ! -e "$T/systemctl.log" ] || fail "the dry run called systemctl"
lpstat -v | sort | diff "$T/devices.before" - >&2 || fail "the dry run changed a queue's device"
ls "$T/run/PIPE" >/dev/null 2>&1 && fail "the dry run started a port"

# --- 2. the move --------------------------------------------------------------
rc=0
"$ADOPT" --all >"$T/out" 2>&1 || rc=$?
[ $rc -eq 1 ] || fail "--all ended with $rc, not 1 (two queues refused)"
# Each refusal names the queue and the rule's reason; nothing of them moved.
grep -qxF 'netjob-adopt: A%B: refused: its port name \PIPE\A%B is not valid: a % is not allowed' "$T/out" ||
    fail "A%B was not refused with its reason"
grep -qF "$LONG: refused: its port name \\PIPE\\$LONG is not valid: longer than 79 characters" "$T/out" ||
    fail "the long queue name was not refused with its reason"
# The server refuses these names for the same reason (the rule is one).
for q in 'A%B' "$LONG"; do
    rc=0
    env -u NETJOB_METRICS_DIR SYSLOG1="$T/log" "$NETJOB" "$q" tcp://127.0.0.1:9 >/dev/null 2>&1 || rc=$?
    [ $rc -eq 2 ] || fail "netjob serves the port name $q that netjob-adopt refuses (exit $rc)"
done
declare -A WANT=([Q1]=Q1 [q2]=Q2 [Q3]=Q3)
for q in Q1 q2 Q3; do
    grep -qx "device for $q: netjob:/PIPE/${WANT[$q]}" <(lpstat -v) || fail "$q is not on netjob:/PIPE/${WANT[$q]}"
    grep -qx "NETJOB_URL=tcp://127.0.0.1:${PORT[$q]}" "$T/etc/$q.env" || fail "$q.env does not name its printer"
    [ -S "$T/run/PIPE/${WANT[$q]}" ] || fail "no netjob serves $q"
    grep -qx "enable --now netjob@$q.service" "$T/systemctl.log" || fail "$q's service was not enabled"
    lpstat -p "$q" | grep -q disabled && fail "$q was left disabled"
done
for q in 'A%B' "$LONG"; do
    grep -q "^device for $q: socket://" <(lpstat -v) || fail "the refused queue $q changed"
done
[ "$(ls "$T/etc" | sort | tr '\n' ' ')" = "Q1.env Q3.env q2.env " ] || fail ".env files: $(ls "$T/etc")"

grep -qF "Q3 still prints a job after 10 s: CUPS stops it with the queue and sends it again whole" "$T/out" ||
    fail "the job in progress on Q3 was not given its time, or not named"
# The queued job: held for its printer by netjob now; once the printer is
# back it prints once, whole.
wait_for 30 test -s "$T/log/Q3.log" || fail "netjob Q3 has no log"
wait_for 30 grep -q "Job #1 " "$T/log/Q3.log" || fail "the queued job did not reach netjob"
start_printer Q3
wait_for 60 job_log "$id" "Job completed." || fail "the queued job was not completed after the move"
cmp "$T/queued.bin" "$T/printed-Q3/job00001.prn" || fail "the queued job was not printed byte for byte"
[ "$(ls "$T/printed-Q3" | wc -l)" -eq 1 ] || fail "the queued job was printed more than once"
# A new job goes through netjob.
head -c 50000 /dev/urandom >"$T/job.bin"
id=$(lp -d Q1 -o raw "$T/job.bin" | sed -n 's/^request id is Q1-\([0-9]*\).*/\1/p')
wait_for 60 job_log "$id" "Job completed." || fail "a job on the moved Q1 was not completed"
grep -qF "End #1 [50000:" "$T/log/Q1.log" || fail "the job on Q1 did not go through netjob"

# --- 3. a second run changes nothing -----------------------------------------
cp "$T/systemctl.log" "$T/systemctl.before"
"$ADOPT" Q1 q2 Q3 >"$T/out" 2>&1 || fail "a second run failed"
for q in Q1 q2 Q3; do grep -qx "$q: on netjob:/PIPE/${WANT[$q]} already" "$T/out" || fail "the second run moved $q again"; done
cmp -s "$T/systemctl.before" "$T/systemctl.log" || fail "the second run called systemctl"

# --- 4. status ---------------------------------------------------------------
# Q1 printed and is healthy; q2's printer stops taking data part-way
# through a job (no paper); Q3's printer goes away and a job waits for it.
stop_pid "${PRINTER_PID[Q3]}"
lp -d q2 -o raw "$T/job.bin" >/dev/null || fail "lp refused the job for q2"
lp -d Q3 -o raw "$T/job.bin" >/dev/null || fail "lp refused the second job for Q3"
metric() { grep -qxF "$2" "$T/state/metrics/$1.prom"; }
wait_for 30 metric Q3 'netjob_printer_up{port="Q3"} 0' || fail "Q3's printer is not shown down"
wait_for 30 grep -q '^netjob_printer_waiting_seconds{port="Q2"} [1-9]' "$T/state/metrics/Q2.prom" ||
    fail "q2's printer is not shown waiting"
"$ADOPT" status >"$T/status" 2>&1 || fail "status failed"
row() { grep "^$1 " "$T/status"; }
row Q1 | grep -qE "^Q1 +tcp://127.0.0.1:${PORT[Q1]} +up +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} .* 1 +50000 DELIVERED" ||
    { cat "$T/status" >&2; fail "status does not show Q1 up with its job"; }
row Q2 | grep -qE "^Q2 +tcp://127.0.0.1:${PORT[q2]} +waiting +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} " ||
    { cat "$T/status" >&2; fail "status does not show q2's printer waiting since a time"; }
row Q3 | grep -qE "^Q3 +tcp://127.0.0.1:${PORT[Q3]} +down +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} .* 1 +200000 DELIVERED" ||
    { cat "$T/status" >&2; fail "status does not show Q3's printer down since a time"; }
"$ADOPT" status --json >"$T/status.json" 2>&1 || fail "status --json failed"
python3 - "$T/status.json" "${PORT[Q1]}" <<'PY' || { cat "$T/status.json" >&2; fail "status --json is wrong"; }
import json, sys, time
ports = {p["port"]: p for p in json.load(open(sys.argv[1]))}
assert sorted(ports) == ["Q1", "Q2", "Q3"], ports
assert ports["Q1"]["state"] == "up" and ports["Q1"]["jobs"] == 1 and ports["Q1"]["bytes"] == 50000, ports["Q1"]
assert ports["Q1"]["printer"] == "tcp://127.0.0.1:" + sys.argv[2], ports["Q1"]
assert ports["Q1"]["last_job"] == "DELIVERED", ports["Q1"]
for name, state in (("Q1", "up"), ("Q2", "waiting"), ("Q3", "down")):
    p = ports[name]
    assert p["state"] == state, p
    assert time.time() - 120 < p["since"] <= time.time(), p
PY

# --- 5. back ----------------------------------------------------------------
touch "$T/paper-added"
"$ADOPT" --undo --all >"$T/out" 2>&1 || fail "--undo --all failed"
lpstat -v | sort | diff "$T/devices.before" - >&2 || fail "--undo did not restore every device"
for q in Q1 q2 Q3; do
    grep -qx "disable --now netjob@$q.service" "$T/systemctl.log" || fail "$q's service was not stopped"
    [ ! -e "$T/units/netjob@$q.service.pid" ] || fail "$q's netjob still runs"
done
# The stopped ports say so in the status view.
"$ADOPT" status >"$T/status" 2>&1 || fail "status after --undo failed"
for p in Q1 Q2 Q3; do row "$p" | grep -qE "^$p +tcp://\S+ +stopped " || { cat "$T/status" >&2; fail "$p is not shown stopped"; }; done
id=$(lp -d Q1 -o raw "$T/job.bin" | sed -n 's/^request id is Q1-\([0-9]*\).*/\1/p')
wait_for 60 job_log "$id" "Job completed." || fail "a job on Q1 was not completed after --undo"
wait_for 10 sh -c "[ \$(ls '$T/printed-Q1' | wc -l) -eq 2 ]" || fail "Q1's printer did not get the job after --undo"
grep -qF "End #2 " "$T/log/Q1.log" && fail "the job after --undo went through netjob"
"$ADOPT" --undo Q1 q2 Q3 >"$T/out" 2>&1 || fail "a second --undo failed"
for q in Q1 q2 Q3; do grep -q "^$q: on socket://.* already\$" "$T/out" || fail "the second --undo touched $q"; done

echo "adopt ok: three socket:// queues moved to netjob and back, a queued job printed once, dry run and second runs" \
    "changed nothing, two queue names refused with the rule's reasons, the status of the moved ports"
