#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Idle memory per port (a measurement, not a test): IDLE_PORTS netjob ports,
# each its own process, on one loopback printer, left idle after one job
# each; then the proportional set size (PSS: shared pages divided among the
# processes that map them) summed over the ports from
# /proc/PID/smaps_rollup, with its private dirty part, and the same divided
# by the ports. Goal: at most 400 KiB PSS per port at 200 ports.
#
# Usage: bench/idlememory.sh [BUILD_DIR]   (default build/relay, built when missing)
#   IDLE_PORTS=200   IDLE_SETTLE=3  seconds idle before the reading
#   IDLE_HOOK=SCRIPT  run with bash while the ports idle (to look at one closer)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/relay}
PORTS=${IDLE_PORTS:-200}
SETTLE=${IDLE_SETTLE:-3}

source "$ROOT/bench/processes.sh"
bench_world idle
head -c 2048 /dev/urandom >"$WORK/label.bin"

start_printer

PORT_PIDS=()
for ((i = 1; i <= PORTS; i++)); do
  NETJOB_JOB_PAUSE=0 "$NETJOB" "P$i" "tcp://127.0.0.1:$PORT" >"$WORK/netjob$i.out" 2>&1 &
  PIDS+=($!)
  PORT_PIDS+=($!)
done
for ((i = 1; i <= PORTS; i++)); do
  wait_for 600 test -S "$KXRUNDIR/PIPE/P$i" || { echo "port P$i did not start" >&2; exit 1; }
  "$PIPESEND" --no-progress "P$i" "$WORK/label.bin" >/dev/null
done
sleep "$SETTLE"
[ -z "${IDLE_HOOK:-}" ] || bash "$IDLE_HOOK"

for p in "${PORT_PIDS[@]}"; do cat "/proc/$p/smaps_rollup"; done |
  awk -v n="$PORTS" '
    $1 == "Pss:" {pss += $2}
    $1 == "Private_Dirty:" {dirty += $2}
    $1 == "Rss:" {rss += $2}
    END {
      printf "%d idle ports: PSS %d KiB in all, %.0f KiB a port (of it private dirty %.0f KiB); RSS %.0f KiB a port\n",
        n, pss, pss / n, dirty / n, rss / n
    }'
