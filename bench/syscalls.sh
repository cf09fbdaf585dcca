#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# System calls per plain small job in netjob (counts, not a test): one port
# at pause 0 to a loopback printer (loopprinter --discard), strace -c -f
# attached to netjob while SYSCALLS_COUNT jobs of SYSCALLS_BYTES bytes go
# through pipesend one after another, and again over an idle window of the
# same length with no job. Prints the calls per job (jobs minus idle,
# divided by the count) for each kind of call and in total; goal: at most 60.
#
# Usage: bench/syscalls.sh [BUILD_DIR]   (default build/relay, built when missing)
#   SYSCALLS_COUNT=50  jobs     SYSCALLS_BYTES=2048  bytes per job
#   SYSCALLS_KEEP=DIR  keeps the two strace summaries in DIR
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/relay}
COUNT=${SYSCALLS_COUNT:-50}
BYTES=${SYSCALLS_BYTES:-2048}

source "$ROOT/bench/processes.sh"
command -v strace >/dev/null || ensure_packages strace
bench_world syscalls
head -c "$BYTES" /dev/urandom >"$WORK/label.bin"

start_printer

NETJOB_JOB_PAUSE=0 "$NETJOB" SMALL "tcp://127.0.0.1:$PORT" >"$WORK/netjob.out" 2>&1 &
NETJOB_PID=$!
PIDS+=("$NETJOB_PID")
wait_for 100 test -S "$KXRUNDIR/PIPE/SMALL"
# One job first, so that what runs once (the first log line, the first
# connection's set-up) is not counted as a job's.
"$PIPESEND" --no-progress SMALL "$WORK/label.bin" >/dev/null

# trace WHAT OUT: strace attached to every thread of netjob while WHAT runs.
trace() {
  strace -c -f -qq -o "$2" -p "$NETJOB_PID" &
  local st=$!
  sleep 1  # until every thread is attached
  "$1"
  kill -INT "$st"
  wait "$st" || true
}
SECONDS_TAKEN=0
jobs() {
  local i t0=$EPOCHREALTIME
  for ((i = 1; i <= COUNT; i++)); do "$PIPESEND" --no-progress SMALL "$WORK/label.bin" >/dev/null; done
  SECONDS_TAKEN=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')
}
idle() { sleep "$SECONDS_TAKEN"; }

trace jobs "$WORK/jobs.txt"
trace idle "$WORK/idle.txt"
[ -z "${SYSCALLS_KEEP:-}" ] || cp "$WORK/jobs.txt" "$WORK/idle.txt" "$SYSCALLS_KEEP/"

got=$(awk -v n="$BYTES" '$1 == "job" && $4 == "bytes" && $3 >= n' "$WORK/printer.out" | wc -l)
[ "$got" -eq $((COUNT + 1)) ] || { echo "the printer counted $got whole jobs of $((COUNT + 1))" >&2; exit 1; }

# strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall.
calls() { awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {print $NF, $4}' "$1"; }
echo "netjob system calls per small job ($COUNT jobs of $BYTES bytes, ${SECONDS_TAKEN}s; idle window as long)"
join -a1 -a2 -e0 -o0,1.2,2.2 <(calls "$WORK/jobs.txt" | sort) <(calls "$WORK/idle.txt" | sort) |
  awk -v n="$COUNT" '{d = ($2 - $3) / n; t += d; if (d >= 0.05 || d <= -0.05) printf "%-20s %7.2f\n", $1, d}
                     END {printf "%-20s %7.2f\n", "total", t}' | sort -k2 -rn
