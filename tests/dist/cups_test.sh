#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End to end with a real CUPS: a private cupsd (own ServerRoot, ServerBin,
# spool, log, state and cache directories, listening on a Unix socket only),
# the netjob backend in its ServerBin, a raw queue netjob:/PIPE/PRT9, netjob
# serving PRT9 with the loopback printer behind it.
#   1. A job submitted while netjob is down: the backend asks CUPS to retry
#      it, and it is delivered once netjob is up.
#   2. A job submitted while netjob runs: delivered byte for byte.
#   3. lpinfo -v lists the registered port.
#   4. netjob stops on SIGTERM with its totals.
#   5. An outage and a cancel (the printer of a second port, PRT8, refuses
#      connections): while netjob retries, the queue's state message names
#      the refusal (lpstat), the backend ends at once on the cancel, and that
#      port's netjob calls the job off: the printer gets nothing of it when
#      it comes back.
#   6. A printer that resets during the first attempt and behaves afterwards
#      (third port, PRT7): CUPS does not call the job completed after the
#      failed attempt, retries it, and completes it only once the printer
#      holds it byte for byte.
#   7. Printers that do not confirm a job they took whole, each behind a port
#      of its own: one that resets after the whole job (PRT6, the first
#      attempt only) is retried by default; one that always does so (PRT5,
#      queue with unconfirmed=ok) is completed with the warning in CUPS's
#      log; a silent one (PRT4) is completed with the warning by default.
#   8. A class of two netjob queues whose first printer is down (PRT3): the
#      backend gives the job up at netjob's first WAITING line, CUPS moves it
#      to the other queue (PRT2), where it prints once; the printer that was
#      down gets nothing of it when it comes back.
#   9. A printer out of paper (PRT1) whose SNMP agent (a private snmpd)
#      reports media-empty: lpstat shows the reason while the job waits;
#      once paper is added the job is completed once, the reason goes, and
#      CUPS's page log gets the pages netjob counted by the printer's
#      counter.
# With NETJOB_CUPS_AS_ROOT=1 only what differs runs: netjob as root in
# group lp with a root-owned run directory, and one job through CUPS.
# The backend runs as CUPS's user lp, as installed (mode 0755); netjob runs
# as a user of its own in group lp, as under netjob@.service (a system user
# netjobtest, created when missing and removed again at the end). KXRUNDIR
# is that user's, group lp, mode 0750, as the unit's RuntimeDirectory;
# KXRUNDIR and KXPROFILE reach the backend through SetEnv in
# cups-files.conf, as the man page tells operators.
# Needs root (cupsd, useradd); installs CUPS from the distribution when it is
# missing.
# Arguments: build directory, source directory.
set -euo pipefail
# NETJOB_CUPS_AS_ROOT=1: netjob runs as root in group lp instead, with a
# root-owned run directory (a root-run netjob with Group=lp).
AS_ROOT=${NETJOB_CUPS_AS_ROOT:-}
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)

fail() {
    echo "FAIL: $*" >&2
    show_logs
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: cupsd must run as root to run backends as lp"
    exit 77
fi
CUPS_DAEMON_DIR=/usr/lib/cups/daemon
if ! command -v cupsd >/dev/null || ! command -v lpadmin >/dev/null ||
    [ ! -x "$CUPS_DAEMON_DIR/cups-deviced" ]; then
    source "$SRC/scripts/packages.sh"
    ensure_packages cups cups-client >/dev/null
fi
id lp >/dev/null 2>&1 || fail "the user lp does not exist"
LP_GID=$(getent group lp | cut -d: -f3)
[ -n "$LP_GID" ] || fail "the group lp does not exist"

NETJOB=$BUILD/server/netjob
LOOPPRINTER=$BUILD/tools/loopprinter
BACKEND=$BUILD/dist/netjob-backend
for f in "$NETJOB" "$LOOPPRINTER" "$BACKEND"; do
    [ -x "$f" ] || fail "$f is not built"
done

# Short path: a Unix socket path holds at most 107 bytes.
T=$(mktemp -d /tmp/nj-cups.XXXXXX)
chmod 755 "$T"
SOCK=$T/cups.sock
CUPSD_PID=
NETJOB_PID=
PRINTER_PID=
NETJOB8_PID=
PRINTER8_PID=
NETJOB7_PID=
PRINTER7_PID=
EXTRA_PIDS=()
# The server's own user. Created here only when missing, and then removed
# at the end; from here on it is used by number, so that another run
# removing the same account meanwhile cannot change whom netjob runs as.
NJ_USER=netjobtest
NJ_USER_CREATED=
[ -z "$AS_ROOT" ] || NJ_USER=root
if ! id "$NJ_USER" >/dev/null 2>&1; then
    command -v useradd >/dev/null || fail "useradd is missing"
    useradd -r -g lp -M -d /nonexistent -s /usr/sbin/nologin -c "NETJOB CUPS test" "$NJ_USER" ||
        fail "could not create the user $NJ_USER"
    NJ_USER_CREATED=1
fi
NJ_UID=$(id -u "$NJ_USER")
[ "$NJ_UID" -ne 0 ] || [ -n "$AS_ROOT" ] || fail "$NJ_USER is root"

show_logs() {
    [ -n "${T:-}" ] || return 0
    for f in "$T/log/error_log" "$T/nj/log/PRT9.log" "$T/nj/log/PRT8.log" "$T/nj/log/PRT7.log" \
        "$T/nj/log/netjob.log" "$T/netjob.out" "$T/printer.out" "$T/printer8.out" "$T/printer7.out" \
        "$T/cupsd.out" "$T"/printer-*.out "$T"/nj/log/PRT[23456].log; do
        [ -s "$f" ] || continue
        echo "---- $f (last lines)" >&2
        tail -n 40 "$f" | grep -v '^d \|^D \[' >&2 || true
    done
}

source "$SRC/tests/support/cupsd.sh"  # cupsd_start, cupsd_backend, stop_pid

cleanup() {
    stop_pid "$CUPSD_PID"
    stop_pid "$NETJOB_PID"
    stop_pid "$PRINTER_PID"
    stop_pid "$NETJOB8_PID"
    stop_pid "$PRINTER8_PID"
    stop_pid "$NETJOB7_PID"
    stop_pid "$PRINTER7_PID"
    local pid
    for pid in "${EXTRA_PIDS[@]}"; do stop_pid "$pid"; done
    rm -rf "$T"
    [ -z "$NJ_USER_CREATED" ] || userdel "$NJ_USER" 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    local limit=$1 i
    shift
    for i in $(seq $((limit * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# --- the NETJOB side: directories of the server's user ----------------------
# As the unit's runtime and state directories: the server's, group lp, 0750,
# so that lp may enter them (pipes, profile) but create nothing there.
NJ=$T/nj
install -d -o "$NJ_UID" -g "$LP_GID" -m 750 "$NJ" "$NJ/run"
install -d -o "$NJ_UID" -g "$LP_GID" -m 700 "$NJ/log" "$NJ/tmp"
mkdir -p "$T/printed"
# Short clocks: no pause between jobs, a silent printer judged after 2 s.
NJ_ENV=(KXRUNDIR="$NJ/run" KXPROFILE="$NJ/OS2SYS.INI" SYSLOG1="$NJ/log" TMP="$NJ/tmp"
    NETJOB_JOB_PAUSE=0 NETJOB_TRANSFER_TIMEOUT=2 NETJOB_OPEN_TIMEOUT=120)
# The server's user may not be able to reach the build tree (a checkout in a
# private directory): it runs a copy from the test's own directory, as it
# would run the installed program.
install -d -m 755 "$T/sbin"
install -o root -g root -m 755 "$NETJOB" "$T/sbin/netjob"
NETJOB=$T/sbin/netjob

"$LOOPPRINTER" --dir "$T/printed" --port-file "$T/printer.port" tcp://127.0.0.1:0 \
    >"$T/printer.out" 2>&1 &
PRINTER_PID=$!
wait_for 10 test -s "$T/printer.port" || fail "the loopback printer did not start"
PORT=$(cat "$T/printer.port")

# netjob as its own user with group lp, as netjob@.service runs it (UMask
# too): port, printer port, output file, settings of its own (VAR=VALUE...).
start_netjob() {
    (cd "$NJ" && umask 027 && exec setpriv --reuid="$NJ_UID" --regid="$LP_GID" --clear-groups \
        env "${NJ_ENV[@]}" "${@:4}" "$NETJOB" "$1" "tcp://127.0.0.1:$2") >"$3" 2>&1 &
    STARTED_PID=$!
    wait_for 10 test -S "$NJ/run/PIPE/$1" || fail "netjob did not create its pipe for $1"
}

# --- a private cupsd -------------------------------------------------------
# As installed: owned by root, mode 0755, so CUPS runs it as lp.
cupsd_backend "$T" "$BACKEND" netjob
cupsd_start "$T" "SetEnv KXRUNDIR $NJ/run" "SetEnv KXPROFILE $NJ/OS2SYS.INI" "SetEnv NETJOB_CLASS_WAIT_MS 200" \
    "SetEnv NETJOB_WAIT_NOTICE_MS 500" "SetEnv NETJOB_WAIT_UPDATE_MS 1000" || fail "the private cupsd did not start"
[ "$CUPS_SOCK" = "$SOCK" ] || fail "the private cupsd listens on $CUPS_SOCK, not $SOCK"

# A raw queue: no PPD, the job's bytes go to the backend unchanged.
lpadmin -h "$SOCK" -p Q -E -v netjob:/PIPE/PRT9 >"$T/lpadmin.out" 2>&1 ||
    { cat "$T/lpadmin.out" >&2; fail "lpadmin could not add the queue"; }

job_log() { grep -F "[Job $1] $2" "$T/log/error_log"; }

if [ -n "$AS_ROOT" ]; then
    # --- netjob as root in group lp: the backend (lp) uses root's socket ---
    start_netjob PRT9 "$PORT" "$T/netjob.out"
    NETJOB_PID=$STARTED_PID
    [ "$(stat -c '%u %a' "$NJ/run")" = "0 750" ] || fail "the run directory is not root's, 0750"
    [ "$(stat -c '%u %g %a' "$NJ/run/PIPE/PRT9")" = "0 $LP_GID 660" ] ||
        fail "the pipe's socket is $(stat -c '%U:%G %a' "$NJ/run/PIPE/PRT9"), not root:lp 660"
    head -c 1048576 /dev/urandom >"$T/job1.bin"
    lp -h "$SOCK" -d Q -o raw "$T/job1.bin" >/dev/null || fail "lp refused job 1"
    wait_for 60 job_log 1 "Job completed." || fail "job 1 was not delivered by a root-run netjob"
    cmp "$T/job1.bin" "$T/printed/job00001.prn" || fail "the printer did not receive job 1 byte for byte"
    echo "cups end to end ok as root: the backend (lp) printed through a root-run netjob in group lp"
    exit 0
fi

head -c 1048576 /dev/urandom >"$T/job1.bin"
head -c 1048576 /dev/urandom >"$T/job2.bin"

# --- 1. netjob down: CUPS keeps the job and retries it ---------------------
lp -h "$SOCK" -d Q -o raw "$T/job1.bin" >/dev/null || fail "lp refused job 1"
wait_for 30 job_log 1 "Backend returned status 6" || fail "the backend did not ask for a retry"
# (CUPS's log shows a backslash doubled.)
job_log 1 "NETJOB is not serving port" | grep -q 'PIPE.*PRT9' ||
    fail "the backend's message is not in CUPS's log"
if job_log 1 "Job completed." >/dev/null || job_log 1 "aborted" >/dev/null; then
    fail "job 1 ended while netjob was down"
fi

start_netjob PRT9 "$PORT" "$T/netjob.out"
NETJOB_PID=$STARTED_PID
wait_for 60 job_log 1 "Job completed." || fail "job 1 was not delivered after netjob came up"
# The pipe the backend (lp) wrote into is the server user's, group lp.
[ "$(stat -c '%u %g %a' "$NJ/run/PIPE/PRT9")" = "$NJ_UID $LP_GID 660" ] ||
    fail "the pipe's socket is $(stat -c '%U:%G %a' "$NJ/run/PIPE/PRT9"), not $NJ_USER:lp 660"
cmp "$T/job1.bin" "$T/printed/job00001.prn" || fail "the printer did not receive job 1 byte for byte"

# --- 2. netjob up: delivered at once ----------------------------------------
lp -h "$SOCK" -d Q -o raw "$T/job2.bin" >/dev/null || fail "lp refused job 2"
wait_for 60 job_log 2 "Job completed." || fail "job 2 was not delivered"
cmp "$T/job2.bin" "$T/printed/job00002.prn" || fail "the printer did not receive job 2 byte for byte"
job_log 2 "Backend returned status 6" >/dev/null && fail "job 2 needed a retry with netjob up"

LOG=$NJ/log/PRT9.log
for n in 1 2; do
    grep -qF "Job #$n -> tcp://127.0.0.1:$PORT" "$LOG" || fail "netjob's log has no line for job $n"
    grep -qF "End #$n [1048576:" "$LOG" || fail "netjob's log does not show job $n with 1048576 bytes"
done

# --- 3. discovery: the registered port -------------------------------------
lpinfo -h "$SOCK" -v >"$T/lpinfo.out" 2>&1 || fail "lpinfo -v failed"
grep -qx 'direct netjob:/PIPE/PRT9' "$T/lpinfo.out" ||
    { cat "$T/lpinfo.out" >&2; fail "lpinfo -v does not list netjob:/PIPE/PRT9"; }
lpinfo -h "$SOCK" -l -v >"$T/lpinfo-l.out" 2>&1 || fail "lpinfo -l -v failed"
grep -qF 'info = NETJOB port \PIPE\PRT9' "$T/lpinfo-l.out" ||
    { grep -A3 netjob "$T/lpinfo-l.out" >&2; fail "the port's description is not \\PIPE\\PRT9"; }

# --- 4. SIGTERM: the server ends with its totals ---------------------------
kill -TERM "$NETJOB_PID"
rc=0
wait "$NETJOB_PID" || rc=$?
NETJOB_PID=
[ $rc -eq 0 ] || fail "netjob ended with $rc after SIGTERM"
grep -qF "SigTerm Shutdown" "$LOG" || fail "netjob's log has no SigTerm line"
grep -qF "Total Jobs: 2  Bytes: 2097152" "$LOG" || fail "netjob's totals are not 2 jobs of 2097152 bytes"

# --- 5. an outage, and a cancel while the backend cannot get rid of the job -
# No printer listens on PRT8's port yet: its netjob keeps trying to connect
# and reads nothing more from the pipe, so the backend's writes stop once the
# pipe's buffers are full. netjob tells the backend why, and the queue's
# message says so. A cancel must end the backend; once the printer listens,
# netjob sends what had arrived and logs the end of the job.
"$LOOPPRINTER" --dir "$T" --port-file "$T/printer8.port" tcp://127.0.0.1:0 >/dev/null 2>&1 &
PRINTER8_PID=$!
wait_for 10 test -s "$T/printer8.port" || fail "no free port for the second printer"
stop_pid "$PRINTER8_PID"
PRINTER8_PID=
PORT8=$(cat "$T/printer8.port")
start_netjob PRT8 "$PORT8" "$T/netjob8.out"
NETJOB8_PID=$STARTED_PID
lpadmin -h "$SOCK" -p Q8 -E -v netjob:/PIPE/PRT8 >"$T/lpadmin.out" 2>&1 ||
    { cat "$T/lpadmin.out" >&2; fail "lpadmin could not add the queue Q8"; }
# Larger than what the connection can hold: the backend asks for a send
# buffer of 4 MiB, which the host counts twice.
JOB3_SIZE=33554432
head -c "$JOB3_SIZE" /dev/urandom >"$T/job3.bin"
lp -h "$SOCK" -d Q8 -o raw "$T/job3.bin" >/dev/null || fail "lp refused job 3"
LOG8=$NJ/log/PRT8.log
wait_for 30 grep -qF "Job #1 -> " "$LOG8" || fail "netjob PRT8 did not take the job"
wait_for 30 job_log 3 "Started backend" || fail "CUPS did not start the backend for job 3"
# The backend tells CUPS that it waits for the printer; lpstat shows it.
# (Output into a file first: with pipefail, a grep -q that ends early would
# make the writer's SIGPIPE count as a failure.)
q8_waits() { lpstat -h "$SOCK" -l -p Q8 >"$T/lpstat8.out" && grep -q connecting-to-device "$T/lpstat8.out"; }
wait_for 30 q8_waits || { cat "$T/lpstat8.out" >&2; fail "lpstat does not show Q8 waiting for its printer"; }
# The refusal, in the queue's message while netjob still retries.
q8_why() { lpstat -h "$SOCK" -l -p Q8 >"$T/lpstat8.out" && grep -q "could not be opened: Connection refused" "$T/lpstat8.out"; }
wait_for 30 q8_why || { cat "$T/lpstat8.out" >&2; fail "the queue's message does not name the refusal"; }
job_log 3 "Waiting for the printer of NETJOB port" | grep -q "Connection refused (rc=166)" ||
    fail "CUPS's log does not show why netjob waits"
# netjob's WAITING lines come 30 s apart; the queue's count goes on between.
q8_counts() { lpstat -h "$SOCK" -l -p Q8 >"$T/lpstat8.out" && grep -qE "\(rc=166\) for [1-9][0-9]* s" "$T/lpstat8.out"; }
wait_for 15 q8_counts || { cat "$T/lpstat8.out" >&2; fail "the queue's message keeps netjob's first count"; }
cancel -h "$SOCK" Q8-3 || fail "cancel failed"
wait_for 20 job_log 3 "Backend returned status 1" || fail "the backend did not end on the cancel"
job_log 3 "Job cancelled while NETJOB could not reach the printer: called off: nothing was sent" >/dev/null ||
    fail "the backend did not report the cancel as called off"
job_log 3 "Job completed." >/dev/null && fail "a cancelled job was reported complete"
grep -qF "End #1 [" "$LOG8" && fail "netjob PRT8 ended the job without a printer"
# The backend had read netjob's WAITING line and hung up: the job is called
# off, and when the printer listens it gets nothing of it.
wait_for 20 grep -qF "Job #1 called off by its client" "$LOG8" || fail "netjob PRT8 did not call the job off"
mkdir -p "$T/printed8"
"$LOOPPRINTER" --dir "$T/printed8" "tcp://127.0.0.1:$PORT8" >"$T/printer8.out" 2>&1 &
PRINTER8_PID=$!
wait_for 10 grep -q '^listening' "$T/printer8.out" || fail "the second printer did not start"
sleep 3 # two of netjob's connect retries
# (A connection that netjob opened as the job was called off is reset
# empty: the printer may keep an empty file of it.)
[ "$(cat "$T"/printed8/* 2>/dev/null | wc -c)" -eq 0 ] || fail "the printer received part of a cancelled job"
grep -qF "End #1 [" "$LOG8" && fail "netjob PRT8 sent the cancelled job"

# The waiting state went with the cancel.
q8_clear() { lpstat -h "$SOCK" -l -p Q8 >"$T/lpstat8.out" && ! grep -q connecting-to-device "$T/lpstat8.out"; }
wait_for 20 q8_clear || fail "Q8 still shows connecting-to-device after the cancel"
# The idle queue's message (when cupsd kept the backend's last one) says
# the job was called off, not that it may still be printed.
grep -q "may still deliver" "$T/lpstat8.out" &&
    { cat "$T/lpstat8.out" >&2; fail "the idle queue says a called-off job may still be printed"; }

# --- 6. a failed attempt is retried, and completed only when printed -------
# The printer resets the first job after 100000 bytes, then behaves. netjob
# reports the job not delivered; the backend asks CUPS to retry; the retry
# is delivered whole.
mkdir -p "$T/printed7"
"$LOOPPRINTER" --dir "$T/printed7" --port-file "$T/printer7.port" --reset-after 100000 --fault-jobs 1 \
    tcp://127.0.0.1:0 >"$T/printer7.out" 2>&1 &
PRINTER7_PID=$!
wait_for 10 test -s "$T/printer7.port" || fail "the third printer did not start"
start_netjob PRT7 "$(cat "$T/printer7.port")" "$T/netjob7.out"
NETJOB7_PID=$STARTED_PID
lpadmin -h "$SOCK" -p Q7 -E -v netjob:/PIPE/PRT7 >"$T/lpadmin.out" 2>&1 ||
    { cat "$T/lpadmin.out" >&2; fail "lpadmin could not add the queue Q7"; }
head -c 1048576 /dev/urandom >"$T/job4.bin"
id=$(lp -h "$SOCK" -d Q7 -o raw "$T/job4.bin" | sed -n 's/^request id is Q7-\([0-9]*\).*/\1/p')
[ -n "$id" ] || fail "lp refused job 4"
# Checked before the other queues are set up: CUPS retries after 2 s, and
# "not completed" holds only until then.
wait_for 30 job_log "$id" "Backend returned status 6" || fail "the failed attempt was not handed back for a retry"
# The reset is seen by the half-close (163, not connected) or by the answer
# (160, reset), depending on when it arrives.
grep -qE "\[Job $id\] NETJOB port .* did not deliver the job .*rc=16[03] " "$T/log/error_log" ||
    fail "CUPS's log does not give netjob's reason for the failed attempt"
job_log "$id" "Job completed." >/dev/null && fail "the job was completed after its failed attempt"
lpstat -h "$SOCK" -W completed -o Q7 >"$T/lpstat7.out" || fail "lpstat -W completed failed"
grep -q "Q7-$id" "$T/lpstat7.out" && fail "lpstat lists the job completed after its failed attempt"
grep -q "^job 1 reset after 100000 bytes" "$T/printer7.out" || fail "the first attempt did not meet the reset"

# --- 7. jobs the printer did not confirm, sent beside 6: CUPS's retries ----
# take seconds each, and these queues wait for theirs at the same time.
# Three ports at once, each with its printer: PRT6 resets after taking the
# whole job on the first attempt, PRT5 always does (its queue says
# unconfirmed=ok), PRT4 reads the job and then neither answers nor closes.
SIZE7=300000
head -c $SIZE7 /dev/urandom >"$T/job7.bin"
start_printer() { # name, options...
    local name=$1
    shift
    mkdir -p "$T/printed-$name"
    "$LOOPPRINTER" --dir "$T/printed-$name" --port-file "$T/printer-$name.port" "$@" tcp://127.0.0.1:0 \
        >"$T/printer-$name.out" 2>&1 &
    EXTRA_PIDS+=($!)
    wait_for 10 test -s "$T/printer-$name.port" || fail "the printer of $name did not start"
}
start_printer PRT6 --reset-after $SIZE7 --fault-jobs 1
start_printer PRT5 --reset-after $SIZE7
start_printer PRT4 --stall
declare -A UNC_ID
for queue in "PRT6 Q6 netjob:/PIPE/PRT6" "PRT5 Q5 netjob:/PIPE/PRT5?unconfirmed=ok" "PRT4 Q4 netjob:/PIPE/PRT4"; do
    set -- $queue
    start_netjob "$1" "$(cat "$T/printer-$1.port")" "$T/netjob-$1.out"
    EXTRA_PIDS+=("$STARTED_PID")
    lpadmin -h "$SOCK" -p "$2" -E -v "$3" >"$T/lpadmin.out" 2>&1 ||
        { cat "$T/lpadmin.out" >&2; fail "lpadmin could not add the queue $2 ($3)"; }
    UNC_ID[$2]=$(lp -h "$SOCK" -d "$2" -o raw "$T/job7.bin" | sed -n "s/^request id is $2-\([0-9]*\).*/\1/p")
    [ -n "${UNC_ID[$2]}" ] || fail "lp refused the job for $2"
done

wait_for 60 job_log "$id" "Job completed." || fail "the retried job was not completed"
# Completed only once printed: by the time CUPS says so, the printer holds it.
cmp "$T/job4.bin" "$T/printed7/job00002.prn" || fail "the printer does not hold the retried job byte for byte"
grep -q "^job 2 1048576 bytes" "$T/printer7.out" || fail "the printer did not finish the retried job"
first_fail=$(grep -m1 -nF "[Job $id] Backend returned status 6" "$T/log/error_log" | cut -d: -f1)
completed=$(grep -m1 -nF "[Job $id] Job completed." "$T/log/error_log" | cut -d: -f1)
[ "$first_fail" -lt "$completed" ] || fail "CUPS completed the job before the failed attempt was handed back"
grep -qF "End #2 [1048576:" "$NJ/log/PRT7.log" || fail "netjob PRT7 does not log the retried job whole"

# --- 7. (checks; the jobs went in with 6) --------------------------------
# Reset after the whole job, by default: retried, then completed once the
# printer closes in order.
id=${UNC_ID[Q6]}
wait_for 60 job_log "$id" "Job completed." || fail "the job behind the resetting printer was not completed"
first_fail=$(grep -m1 -nF "[Job $id] Backend returned status 6" "$T/log/error_log" | cut -d: -f1)
completed=$(grep -m1 -nF "[Job $id] Job completed." "$T/log/error_log" | cut -d: -f1)
[ -n "$first_fail" ] && [ "$first_fail" -lt "$completed" ] ||
    fail "a printer's reset after the whole job was not retried by default"
grep -F "[Job $id] " "$T/log/error_log" | grep -F "did not confirm it" | grep -qF "(reset)" ||
    fail "CUPS's log does not name the reset"
grep -q "^job 2 $SIZE7 bytes" "$T/printer-PRT6.out" || fail "the printer PRT6 did not finish the retried job"

# The same printer under unconfirmed=ok: completed at once, with the warning.
id=${UNC_ID[Q5]}
wait_for 60 job_log "$id" "Job completed." || fail "unconfirmed=ok did not complete the job"
job_log "$id" "Backend returned status 6" >/dev/null && fail "unconfirmed=ok retried the job"
job_log "$id" "Printer did not confirm the job (reset)" >/dev/null ||
    fail "CUPS's log has no warning for the job completed unconfirmed"

# A silent printer, by default: completed with the warning.
id=${UNC_ID[Q4]}
wait_for 60 job_log "$id" "Job completed." || fail "the silent printer's job was not completed"
job_log "$id" "Backend returned status 6" >/dev/null && fail "the silent printer's job was retried"
job_log "$id" "Printer did not confirm the job (silent)" >/dev/null ||
    fail "CUPS's log has no warning for the silent printer's job"
# The warning stays on the queue, where lpstat shows it.
lpstat -h "$SOCK" -l -p Q4 >"$T/lpstat4.out" || fail "lpstat -p Q4 failed"
grep -q "Alerts:.*netjob-unconfirmed-warning" "$T/lpstat4.out" ||
    { cat "$T/lpstat4.out" >&2; fail "lpstat does not show the queue's unconfirmed warning"; }

# --- 8. a class: the job goes to the printer that is up ------------------
# QC3's printer is down (nothing listens on its port); QC2's is up. QC2 is
# disabled at first, so that CUPS must try QC3: its backend gives the job
# up at once and CUPS moves it on; once QC2 takes jobs, the job prints there.
"$LOOPPRINTER" --dir "$T" --port-file "$T/printer3.port" tcp://127.0.0.1:0 >/dev/null 2>&1 &
pid=$!
wait_for 10 test -s "$T/printer3.port" || fail "no free port for the printer that is down"
stop_pid "$pid"
PORT3=$(cat "$T/printer3.port")
start_printer PRT2
start_netjob PRT3 "$PORT3" "$T/netjob-PRT3.out"
EXTRA_PIDS+=("$STARTED_PID")
start_netjob PRT2 "$(cat "$T/printer-PRT2.port")" "$T/netjob-PRT2.out"
EXTRA_PIDS+=("$STARTED_PID")
for q in "QC3 netjob:/PIPE/PRT3" "QC2 netjob:/PIPE/PRT2"; do
    set -- $q
    { lpadmin -h "$SOCK" -p "$1" -E -v "$2" && lpadmin -h "$SOCK" -p "$1" -c CL; } >"$T/lpadmin.out" 2>&1 ||
        { cat "$T/lpadmin.out" >&2; fail "lpadmin could not add $1 to the class"; }
done
cupsenable -h "$SOCK" CL && cupsaccept -h "$SOCK" CL || fail "the class does not take jobs"
cupsdisable -h "$SOCK" QC2 || fail "cupsdisable QC2 failed"
head -c 300000 /dev/urandom >"$T/job8.bin"
id=$(lp -h "$SOCK" -d CL -o raw "$T/job8.bin" | sed -n 's/^request id is CL-\([0-9]*\).*/\1/p')
[ -n "$id" ] || fail "lp refused the job for the class"
class_gave_up() {
    job_log "$id" "The printer of NETJOB port" | grep -q "called off: nothing was sent; queuing on the next printer"
}
wait_for 30 class_gave_up ||
    fail "the backend did not give the job up on the printer that is down"
job_log "$id" "Backend returned status 1" >/dev/null || wait_for 10 job_log "$id" "Backend returned status 1" ||
    fail "the backend did not report the printer failed"
cupsenable -h "$SOCK" QC2 || fail "cupsenable QC2 failed"
wait_for 60 job_log "$id" "Job completed." || fail "the class's job was not completed on the printer that is up"
wait_for 10 sh -c "grep -q '^job 1 300000 bytes' '$T/printer-PRT2.out'" || fail "the printer that is up did not get the job"
cmp "$T/job8.bin" "$T/printed-PRT2/job00001.prn" || fail "the class's job did not arrive byte for byte"
[ "$(ls "$T/printed-PRT2" | wc -l)" -eq 1 ] || fail "the class's job was printed more than once"
grep -qF "called off by its client" "$NJ/log/PRT3.log" || fail "netjob PRT3 did not call the job off"
# The printer that was down comes back: nothing of the job reaches it.
mkdir -p "$T/printed3"
"$LOOPPRINTER" --dir "$T/printed3" "tcp://127.0.0.1:$PORT3" >"$T/printer3.out" 2>&1 &
EXTRA_PIDS+=($!)
wait_for 10 grep -q '^listening' "$T/printer3.out" || fail "the printer that was down did not start"
sleep 3 # two of netjob's connect retries
[ "$(cat "$T"/printed3/* 2>/dev/null | wc -c)" -eq 0 ] || fail "the printer that was down received the class's job as well"

# --- 9. a printer out of paper whose agent says so ------------------------
# PRT1's printer stops reading part-way through the job (no paper) and its
# SNMP agent (a private snmpd) reports media-empty: while the job waits,
# lpstat shows the reason on the queue. Then the paper is added: the agent's
# error bits clear and its page counter rises by the 3 sheets printed, the
# printer reads on, and the job is completed once, without a retry, the
# reason goes from the queue, and CUPS's page log has the job's 3 pages
# (netjob counts them by the counter's rise, NETJOB_PAGES=snmp).
source "$SRC/tests/support/snmpd.sh"
if [ ! -x "$SNMPD_EXE" ]; then
    source "$SRC/scripts/packages.sh"
    ensure_packages snmpd >/dev/null
fi
snmpd_printer "$T/snmpd" 3 "40 00" 1000
snmpd_start "$T/snmpd" || fail "snmpd did not start: $(cat "$T/snmpd/snmpd.log" 2>/dev/null)"
EXTRA_PIDS+=("$SNMPD_PID")
start_printer PRT1 --pause-after 65536 --pause-until "$T/paper-added" --receive-buffer 16384 --fault-jobs 1
start_netjob PRT1 "$(cat "$T/printer-PRT1.port")" "$T/netjob-PRT1.out" NETJOB_SNMP=auto \
    NETJOB_SNMP_PORT="$SNMPD_PORT" NETJOB_SNMP_TIMEOUT=3000 NETJOB_STALL_NOTICE=1 NETJOB_PAGES=snmp \
    NETJOB_TEST_PAGES_STEP_MS=200
EXTRA_PIDS+=("$STARTED_PID")
lpadmin -h "$SOCK" -p Q1 -E -v netjob:/PIPE/PRT1 >"$T/lpadmin.out" 2>&1 ||
    { cat "$T/lpadmin.out" >&2; fail "lpadmin could not add the queue Q1"; }
head -c 8388608 /dev/urandom >"$T/job9.bin"
id=$(lp -h "$SOCK" -d Q1 -o raw "$T/job9.bin" | sed -n 's/^request id is Q1-\([0-9]*\).*/\1/p')
[ -n "$id" ] || fail "lp refused the job for Q1"
q1_reason() { lpstat -h "$SOCK" -l -p Q1 >"$T/lpstat1.out" && grep -q "Alerts:.*media-empty-error" "$T/lpstat1.out"; }
wait_for 30 q1_reason || { cat "$T/lpstat1.out" >&2; fail "lpstat does not show the printer's media-empty"; }
grep -q "^job 1 paused after 65536 bytes" "$T/printer-PRT1.out" || fail "the printer of PRT1 did not run out of paper"
# Connected and not reading: the queue names the stall, and does not claim
# to be connecting.
q1_stall() { lpstat -h "$SOCK" -l -p Q1 >"$T/lpstat1.out" && grep -q "Alerts:.*netjob-printer-not-taking-data-warning" "$T/lpstat1.out"; }
wait_for 30 q1_stall || { cat "$T/lpstat1.out" >&2; fail "lpstat does not show the stall of PRT1's printer"; }
grep -q connecting-to-device "$T/lpstat1.out" &&
    { cat "$T/lpstat1.out" >&2; fail "the queue shows connecting-to-device for a connected printer"; }
job_log "$id" "Job completed." >/dev/null && fail "the job was completed while the printer had no paper"
snmpd_printer "$T/snmpd" 3 "00 00" 1003
touch "$T/paper-added"
wait_for 60 job_log "$id" "Job completed." || fail "the job was not completed after the paper was added"
cmp "$T/job9.bin" "$T/printed-PRT1/job00001.prn" || fail "the printer of PRT1 does not hold the job byte for byte"
[ "$(ls "$T/printed-PRT1" | wc -l)" -eq 1 ] || fail "the job was printed more than once"
job_log "$id" "Backend returned status" | grep -qv "status 0" && fail "the job waiting for paper was retried"
q1_clear() { lpstat -h "$SOCK" -l -p Q1 >"$T/lpstat1.out" && ! grep -q media-empty "$T/lpstat1.out"; }
wait_for 10 q1_clear || { cat "$T/lpstat1.out" >&2; fail "the queue still shows media-empty after the paper was added"; }
q1_pages() { grep -q "^Q1 [^ ]* $id \[.*\] total 3 " "$T/log/page_log"; }
wait_for 10 q1_pages || { cat "$T/log/page_log" >&2; fail "CUPS's page log does not have the job's 3 pages"; }

echo "cups end to end ok: retry while down, delivery, discovery, stop, outage reason, cancel, retry after a reset," \
    "unconfirmed jobs retried or completed with a warning, a class moving a job past a printer that is down," \
    "a printer out of paper shown by lpstat and its pages in the page log"
