#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Small-jobs benchmark (times whole processes; not a test): 50 label-sized
# jobs of 2 KB, one after another, to a loopback printer, through
#   netjob, pause 0     NETJOB_JOB_PAUSE=0, pipesend per job
#   netjob, PJL         the same with NETJOB_CONFIRM=pjl against a PJL printer
#                       (loopprinter --pjl): each job in its envelope, waited
#                       for until the printer's END; goal: at least 0.7 times
#                       the jobs per minute without PJL
#   netjob, default     the pump's 2.2 s pause between jobs, pipesend per job
#   CUPS socket         /usr/lib/cups/backend/socket run once per job with
#                       DEVICE_URI=socket://127.0.0.1:PORT, as CUPS runs it
# in the same run. A job's latency runs from its client's start until the
# client ends with the job delivered: pipesend's exit 0 (netjob reported
# DELIVERED), the socket backend's exit 0. Jobs per minute come from the
# first client's start to the last client's end. Every client must succeed
# and the printer must count every job at its size.
#
# With SMALLJOBS_SNMP=1 it then compares, at pause 0, netjob asking the
# printer's SNMP agent (a private snmpd on a free port serving an idle,
# healthy printer) with NETJOB_SNMP=off, in SMALLJOBS_SNMP_ROUNDS rounds
# taken in turn so that the machine's load falls on both alike, and times
# the same jobs with NETJOB_PAGES=snmp (the page counter read around each
# job).
#
# Usage: bench/smalljobs.sh [BUILD_DIR]   (default build/relay, built when missing)
#   SMALLJOBS_COUNT=50  jobs per path     SMALLJOBS_BYTES=2048  bytes per job
#   SMALLJOBS_SNMP=0    SNMP comparison   SMALLJOBS_SNMP_ROUNDS=3
#   SMALLJOBS_DEFAULT_PAUSE=1  the default-pause row (0 leaves out its 2.2 s a job)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/relay}
COUNT=${SMALLJOBS_COUNT:-50}
BYTES=${SMALLJOBS_BYTES:-2048}
SOCKET_BACKEND=/usr/lib/cups/backend/socket

source "$ROOT/bench/processes.sh"
[ -x "$SOCKET_BACKEND" ] || ensure_packages cups
bench_world small
head -c "$BYTES" /dev/urandom >"$WORK/label.bin"

# Microseconds, without a process per reading (bash 5).
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }

stop_printer() {
  local got
  # At least the job's size: a PJL printer counts the envelope too.
  got=$(awk -v n="$BYTES" '$1 == "job" && $4 == "bytes" && $3 >= n' "$WORK/printer.out" | wc -l)
  kill "$PRINTER_PID" 2>/dev/null || true
  wait "$PRINTER_PID" 2>/dev/null || true
  [ "$got" -eq "$COUNT" ] || { echo "the printer counted $got whole jobs of $COUNT" >&2; exit 1; }
}

# Runs the client command COUNT times, one after another, and prints the
# latencies in microseconds, one a line, then "total <us>".
run_clients() {
  local i t0 t1 first rc
  first=$(now_us)
  for ((i = 1; i <= COUNT; i++)); do
    t0=$(now_us)
    rc=0
    "$@" >/dev/null 2>>"$WORK/client.err" || rc=$?
    t1=$(now_us)
    [ "$rc" -eq 0 ] || { echo "job $i: the client ended with $rc" >&2; cat "$WORK/client.err" >&2; exit 1; }
    echo $((t1 - t0))
  done
  echo "total $((t1 - first))"
}

# Jobs per minute of a file of times.
jobs_per_min() { awk -v n="$COUNT" '$1 == "total" {printf "%.0f", n * 60e6 / $2}' "$1"; }

# Prints: jobs/min, median, 90th percentile and largest latency in ms.
summarize() {
  local total
  total=$(awk '$1 == "total" {print $2}' "$1")
  grep -v '^total' "$1" | sort -n | awk -v total="$total" -v n="$COUNT" '
    {v[NR] = $1}
    END {
      p90 = int(NR * 0.9 + 0.999); if (p90 < 1) p90 = 1
      printf "%9.0f %9.1f %9.1f %9.1f %8.2f\n", n * 60e6 / total, v[int((NR + 1) / 2)] / 1000, v[p90] / 1000, v[NR] / 1000, total / 1e6
    }'
}

run_netjob() {  # run_netjob PAUSE_MS|default [pjl] [VAR=VALUE...]
  local env=()
  if [ "${2:-}" = pjl ]; then
    start_printer --pjl
    env=(NETJOB_CONFIRM=pjl)
  else
    start_printer
  fi
  [ "$1" = default ] || env+=(NETJOB_JOB_PAUSE="$1")
  shift
  [ "${1:-}" = pjl ] && shift
  env+=("$@")
  rm -rf "$KXRUNDIR"
  env "${env[@]}" "$NETJOB" SMALL "tcp://127.0.0.1:$PORT" >"$WORK/netjob.out" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_for 100 test -S "$KXRUNDIR/PIPE/SMALL"
  run_clients "$PIPESEND" --no-progress SMALL "$WORK/label.bin" >"$WORK/times"
  kill -INT "$pid"
  wait "$pid" || true
  stop_printer
}

run_socket_backend() {
  start_printer
  run_clients env DEVICE_URI="socket://127.0.0.1:$PORT" "$SOCKET_BACKEND" 1 bench label 1 "" "$WORK/label.bin" \
    >"$WORK/times"
  stop_printer
}

echo "$COUNT jobs of $BYTES bytes, one after another"
printf "%-22s %9s %9s %9s %9s %8s\n" "client path" "jobs/min" "median ms" "p90 ms" "max ms" "total s"
run_netjob 0
printf "%-22s %s\n" "netjob, pause 0" "$(summarize "$WORK/times")"
plain=$(jobs_per_min "$WORK/times")
run_netjob 0 pjl
printf "%-22s %s\n" "netjob, PJL, pause 0" "$(summarize "$WORK/times")"
pjl=$(jobs_per_min "$WORK/times")
run_socket_backend
printf "%-22s %s\n" "CUPS socket backend" "$(summarize "$WORK/times")"
cups=$(jobs_per_min "$WORK/times")
if [ "${SMALLJOBS_DEFAULT_PAUSE:-1}" != 0 ]; then
  run_netjob default
  printf "%-22s %s\n" "netjob, default pause" "$(summarize "$WORK/times")"
fi
awk -v pjl="$pjl" -v plain="$plain" -v cups="$cups" 'BEGIN {
  r = pjl / plain
  printf "goal of PJL: %d against %d jobs/min, %.2fx (at least 0.7x): %s\n", pjl, plain, r, (r >= 0.7 ? "met" : "NOT met")
  r = plain / cups
  printf "goal of small jobs: %d against the socket backend %d jobs/min, %.2fx (at least 1.5x): %s\n", plain, cups, r, (r >= 1.5 ? "met" : "NOT met")
}'

[ "${SMALLJOBS_SNMP:-0}" = 1 ] || exit 0

# A private snmpd serving an idle printer without errors, with one toner
# (the same objects as the tests' agent).
source "$ROOT/tests/support/snmpd.sh"
[ -x "$SNMPD_EXE" ] || ensure_packages snmpd
snmpd_printer "$WORK/snmpd" 3 "00 00" 1000
snmpd_set "$WORK/snmpd" 1.3.6.1.2.1.43.11.1.1.6.1.1 string "Black Toner"
snmpd_set "$WORK/snmpd" 1.3.6.1.2.1.43.11.1.1.8.1.1 integer 100
snmpd_set "$WORK/snmpd" 1.3.6.1.2.1.43.11.1.1.9.1.1 integer 50
snmpd_start "$WORK/snmpd" || { echo "snmpd did not start" >&2; cat "$WORK/snmpd/snmpd.log" >&2; exit 1; }
PIDS+=("$SNMPD_PID")
SNMP_PORT=$SNMPD_PORT
SNMP_ENV=(NETJOB_SNMP_PORT="$SNMP_PORT")

echo
echo "SNMP at pause 0, $COUNT jobs per run, ${SMALLJOBS_SNMP_ROUNDS:-3} rounds taken in turn"
printf "%-22s %9s %9s %9s %9s %8s\n" "client path" "jobs/min" "median ms" "p90 ms" "max ms" "total s"
for ((round = 1; round <= ${SMALLJOBS_SNMP_ROUNDS:-3}; round++)); do
  run_netjob 0 NETJOB_SNMP=off "${SNMP_ENV[@]}"
  printf "%-22s %s\n" "SNMP off" "$(summarize "$WORK/times")"
  rm -f "$WORK/log/SMALL.log"
  run_netjob 0 NETJOB_SNMP=auto "${SNMP_ENV[@]}"
  printf "%-22s %s\n" "SNMP auto" "$(summarize "$WORK/times")"
  if grep -q "does not answer" "$WORK/log/SMALL.log" 2>/dev/null; then
    echo "the agent did not answer" >&2
    exit 1
  fi
done
run_netjob 0 NETJOB_SNMP=auto NETJOB_PAGES=snmp "${SNMP_ENV[@]}"
printf "%-22s %s\n" "SNMP auto, pages=snmp" "$(summarize "$WORK/times")"
