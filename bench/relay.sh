#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Relay benchmark (times whole processes; not a test): one print job of
# 1 GiB, fed into a named pipe in 1 MiB writes, relayed to a loopback printer
# that reads until the half-close. Compared in the same run:
#   netjob          the job pump (pipe -> TCP), as shipped
#   netjob, trace   the same with the socket trace on (KXTCPIP_TRACE=1,FILE:
#                   every block sent is dumped, about ten bytes of trace a
#                   byte), a job of RELAY_TRACE_MIB (default 256) so that the
#                   trace file stays a few GB
#   socat           socat UNIX-LISTEN:... TCP:..., default buffer (8 KiB)
#   socat -b 1MiB   the same with a 1 MiB buffer
#   direct          dd straight into the printer's TCP port, no relay
#   iperf3          the loopback limit of this machine
# The relays take turns run by run (interleaved), so that the machine's load
# falls on all alike. Reported: MB/s (10^6 bytes) from the feeder's start to
# the printer's last byte, the relay's CPU seconds per GiB, its peak RSS
# (VmHWM), and whether netjob meets its goal against socat -b 1048576: at
# least 1.15 times its speed for no more CPU per GiB; and whether the trace
# keeps up: at least 1/16 of netjob's speed without it.
# For netjob the clock starts once it waits for its client: the pause of
# 2.2 s before every wait is by design and not part of the relay, so it runs
# with NETJOB_JOB_PAUSE=0 and is waited for by its pipe's socket (its
# "Waiting..." shows on a terminal only).
#
# Usage: bench/relay.sh [BUILD_DIR]   (default build/relay, built when missing)
#   RELAY_MIB=1024  job size in MiB     RELAY_RUNS=3  runs per relay (median)
#   RELAY_TRACE_MIB=256  job size of the trace row
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/relay}
MIB=${RELAY_MIB:-1024}
RUNS=${RELAY_RUNS:-3}
BYTES=$((MIB * 1048576))
TRACE_MIB=${RELAY_TRACE_MIB:-256}

source "$ROOT/bench/processes.sh"
ensure_packages socat iperf3 time bc
bench_world relay
TICKS=$(getconf CLK_TCK)

now() { date +%s.%N; }
# Finer looks than the other benchmarks: a wait is part of what is timed.
BENCH_WAIT_STEP=0.02
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# Write and close, as before the status line: socat sends no report, and the
# clock stops at the printer's last byte anyway.
feed_pipe() { "$PIPESEND" --no-status --no-progress --block 1048576 --count "$BYTES" "$1" /dev/zero; }

check_printer() {
  grep -q "^job 1 $BYTES bytes" "$WORK/printer.out" || { echo "printer got: $(cat "$WORK/printer.out")" >&2; exit 1; }
}

# One run of each relay; each prints "seconds cpu_seconds hwm_kib".
run_netjob() {  # run_netjob [VAR=VALUE...]: the environment of netjob
  start_printer --jobs 1
  env NETJOB_JOB_PAUSE=0 "$@" "$NETJOB" BENCH "tcp://127.0.0.1:$PORT" >"$WORK/netjob.out" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_for 500 test -S "$KXRUNDIR/PIPE/BENCH"
  local c0 t0 t1 c1 hwm
  c0=$(cpu_ticks "$pid")
  t0=$(now)
  feed_pipe BENCH
  wait "$PRINTER_PID"
  t1=$(now)
  check_printer
  wait_for 500 grep -q "End #1" "$SYSLOG1/BENCH.log"
  c1=$(cpu_ticks "$pid")
  hwm=$(hwm_kib "$pid")
  kill -INT "$pid"
  wait "$pid" || true
  rm -f "$WORK/trace.trc"
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "($c1 - $c0) / $TICKS" | bc -l) $hwm"
}
run_netjob_trace() {  # the job is smaller: its trace is ten times its size
  local BYTES=$((TRACE_MIB * 1048576))
  run_netjob KXTCPIP_TRACE="1,$WORK/trace.trc"
}

run_socat() {  # run_socat [socat options]
  start_printer --jobs 1
  local sock="$KXRUNDIR/PIPE/SOCAT"
  mkdir -p "$KXRUNDIR/PIPE"
  rm -f "$sock"
  /usr/bin/time -f "%U %S %M" -o "$WORK/socat.time" socat "$@" "UNIX-LISTEN:$sock" "TCP:127.0.0.1:$PORT" &
  local pid=$!
  PIDS+=("$pid")
  wait_for 500 test -S "$sock"
  local t0 t1
  t0=$(now)
  feed_pipe SOCAT
  wait "$PRINTER_PID"
  t1=$(now)
  check_printer
  wait "$pid" || true
  read -r u s m <"$WORK/socat.time"
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$u + $s" | bc -l) $m"
}

run_direct() {
  start_printer --jobs 1
  local t0 t1
  t0=$(now)
  dd if=/dev/zero bs=1M count="$MIB" status=none >"/dev/tcp/127.0.0.1/$PORT"
  wait "$PRINTER_PID"
  t1=$(now)
  check_printer
  echo "$(echo "$t1 - $t0" | bc -l) - -"
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# The relays, each with a key for its file of runs. They take turns, run
# by run, so that a change in the machine's load falls on all of them alike.
RELAYS=("netjob|run_netjob" "trace|run_netjob_trace" "socat|run_socat" "socat1m|run_socat -b 1048576"
  "direct|run_direct")
declare -A NAMES=([netjob]="netjob" [trace]="netjob, trace on" [socat]="socat" [socat1m]="socat -b 1048576"
  [direct]="direct, no relay")
declare -A SECS CPU MBS
run_all() {
  local i entry key
  for entry in "${RELAYS[@]}"; do : >"$WORK/runs.${entry%%|*}"; done
  for i in $(seq 1 "$RUNS"); do
    for entry in "${RELAYS[@]}"; do
      key=${entry%%|*}
      # shellcheck disable=SC2086
      ${entry#*|} >>"$WORK/runs.$key"
    done
  done
}

# Prints the row of one relay (medians of its runs) and keeps its figures.
row() {
  local key=$1 out="$WORK/runs.$1" secs cpu hwm mbs gib BYTES=$BYTES
  [ "$key" != trace ] || BYTES=$((TRACE_MIB * 1048576))
  secs=$(awk '{print $1}' "$out" | median)
  cpu=$(awk '{print $2}' "$out" | median)
  hwm=$(awk '{print $3}' "$out" | median)
  mbs=$(echo "$BYTES / $secs / 1000000" | bc -l)
  gib=$(echo "$BYTES / 1073741824" | bc -l)
  SECS[$key]=$secs
  MBS[$key]=$mbs
  if [ "$cpu" = "-" ]; then
    printf '%-18s %8.0f %10s %12s\n' "${NAMES[$key]}" "$mbs" - -
  else
    CPU[$key]=$(echo "$cpu / $gib" | bc -l)
    printf '%-18s %8.0f %10.2f %12.1f\n' "${NAMES[$key]}" "$mbs" "${CPU[$key]}" "$(echo "$hwm / 1024" | bc -l)"
  fi
}

loopback_limit() {
  local port
  port=$((20000 + RANDOM % 10000))
  iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
  PIDS+=("$!")
  sleep 0.5
  iperf3 -c 127.0.0.1 -p "$port" -t 5 -f m 2>/dev/null | awk '/receiver/ {print $(NF-2) / 8}'
}

echo "== relay benchmark: one job of $MIB MiB ($TRACE_MIB MiB traced) in 1 MiB writes, median of $RUNS interleaved runs, $(nproc) CPUs"
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_all
printf '%-18s %8s %10s %12s\n' relay "MB/s" "CPU s/GiB" "peak RSS MiB"
for entry in "${RELAYS[@]}"; do row "${entry%%|*}"; done
limit=$(loopback_limit || true)
if [ -n "$limit" ]; then printf '%-18s %8.0f\n' "iperf3 loopback" "$limit"; fi
echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The goal against the best relay: at least 1.15 times its speed, and no
# more CPU per GiB.
speed=$(echo "${SECS[socat1m]} / ${SECS[netjob]}" | bc -l)
verdict=met
if [ "$(echo "$speed < 1.15" | bc -l)" = 1 ] || [ "$(echo "${CPU[netjob]} > ${CPU[socat1m]}" | bc -l)" = 1 ]; then
  verdict="NOT met"
fi
printf 'goal against socat -b 1048576: speed %.2fx (at least 1.15x), CPU %.2f against %.2f s/GiB (no more): %s\n' \
  "$speed" "${CPU[netjob]}" "${CPU[socat1m]}" "$verdict"
traced=$(echo "${MBS[trace]} / ${MBS[netjob]}" | bc -l)
verdict=met
[ "$(echo "$traced * 16 < 1" | bc -l)" = 0 ] || verdict="NOT met"
printf 'goal of the trace: %.0f MB/s traced, 1/%.1f of netjob without it (at least 1/16): %s\n' "${MBS[trace]}" \
  "$(echo "1 / $traced" | bc -l)" "$verdict"
