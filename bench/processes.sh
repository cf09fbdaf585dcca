# SPDX-License-Identifier: Apache-2.0
# Shared set-up of the benchmarks that time whole processes (relay.sh,
# smalljobs.sh); sourced, not run. Expects ROOT and BUILD. Builds netjob,
# loopprinter and pipesend in BUILD when missing, and makes a private world
# (log, TMP, run directory, profile) in a temporary directory that is
# removed on exit together with every process listed in PIDS.
# Usage: bench_world NAME   (sets NETJOB PRINTER PIPESEND WORK PIDS)
source "$ROOT/scripts/packages.sh"

bench_world() {
  if [ ! -x "$BUILD/server/netjob" ] || [ ! -x "$BUILD/tools/loopprinter" ] || [ ! -x "$BUILD/tools/pipesend" ]; then
    ensure_packages "${DEMO_PACKAGES[@]}"
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETJOB_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target netjob loopprinter pipesend >/dev/null
  fi
  NETJOB="$BUILD/server/netjob"
  PRINTER="$BUILD/tools/loopprinter"
  PIPESEND="$BUILD/tools/pipesend"
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/netjob-$1-XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
  export SYSLOG1="$WORK/log" TMP="$WORK/tmp" KXRUNDIR="$WORK/run" KXPROFILE="$WORK/OS2SYS.INI"
  unset KXSYSLOG KXTCPIP_TRACE NETJOB_JOB_PAUSE
  mkdir -p "$SYSLOG1" "$TMP"
}

# wait_for STEPS COMMAND...: until the command succeeds, looking STEPS times,
# BENCH_WAIT_STEP seconds apart (0.1 unless the script sets it).
wait_for() {
  local n=$1
  shift
  until "$@" 2>/dev/null; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep "${BENCH_WAIT_STEP:-0.1}"
  done
}

# start_printer [loopprinter options]: a loopback printer that counts and
# drops each job's bytes, on a free port; sets PRINTER_PID and PORT.
start_printer() {
  rm -f "$WORK/port"
  "$PRINTER" --discard "$@" --port-file "$WORK/port" tcp://127.0.0.1:0 >"$WORK/printer.out" 2>&1 &
  PRINTER_PID=$!
  PIDS+=("$PRINTER_PID")
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$WORK/port" ] && break
    sleep 0.05
  done
  PORT=$(cat "$WORK/port")
}

bench_cleanup() {
  local p
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
