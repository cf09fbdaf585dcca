#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# NETJOB in one minute: builds the server and its helper programs when they
# are missing, starts a loopback printer on a free port of 127.0.0.1, serves
# the port DEMO with netjob, prints a sample job through the named pipe,
# shows the log and that the printer got exactly the job's bytes, and stops
# the server with Ctrl-C (SIGINT) so that its statistics line shows. Then a
# second port, DEMOPJL, asks a PJL printer to confirm the job
# (NETJOB_CONFIRM=pjl): the report names the pages the printer counted.
#
# Everything lives in a temporary folder (log, trace, named pipe, profile);
# nothing is left running. Set DEMO_KEEP=1 to keep the folder for a look.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/demo"
NETJOB="$BUILD/server/netjob"
PRINTER="$BUILD/tools/loopprinter"
PIPESEND="$BUILD/tools/pipesend"

say() { printf '\n== %s\n' "$*"; }

# --- build what is missing (incremental: only what changed is rebuilt) -------
source "$ROOT/scripts/packages.sh"
ensure_packages "${DEMO_PACKAGES[@]}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  say "configuring build/demo"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETJOB_TESTS=OFF >/dev/null
fi
say "building netjob, loopprinter and pipesend in build/demo"
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target netjob loopprinter pipesend >/dev/null

# --- a private world ------------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/netjob-demo-XXXXXX")
PRINTER_PID=""
NETJOB_PID=""
PJL_PRINTER_PID=""
PJL_NETJOB_PID=""
cleanup() {
  local pid
  for pid in "$NETJOB_PID" "$PRINTER_PID" "$PJL_NETJOB_PID" "$PJL_PRINTER_PID"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "${DEMO_KEEP:-0}" = 1 ]; then
    echo "(kept $WORK)"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export SYSLOG1="$WORK/log"      # the log directory
export TMP="$WORK/tmp"          # TMP/DEMO switches the per-job trace on
export KXRUNDIR="$WORK/run"     # named pipes live here
export KXPROFILE="$WORK/OS2SYS.INI"  # the system profile with the spooler ports
unset KXSYSLOG KXTCPIP_TRACE
mkdir -p "$SYSLOG1" "$TMP/DEMO" "$WORK/printer"

# waits until a command succeeds, at most $1 tenths of a second
wait_until() {
  local tenths=$1
  shift
  while ! "$@" 2>/dev/null; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}

# --- the printer ------------------------------------------------------------------
say "starting a loopback printer on a free port of 127.0.0.1"
"$PRINTER" --dir "$WORK/printer" --port-file "$WORK/printer.port" \
  --answer "@PJL USTATUS JOB END ONLINE" tcp://127.0.0.1:0 >"$WORK/printer.out" 2>&1 &
PRINTER_PID=$!
wait_until 100 test -s "$WORK/printer.port" || { echo "printer did not start"; cat "$WORK/printer.out"; exit 1; }
PORT=$(cat "$WORK/printer.port")
cat "$WORK/printer.out"

# --- the server -----------------------------------------------------------------
say "netjob DEMO tcp://127.0.0.1:$PORT"
(cd "$WORK" && exec "$NETJOB" DEMO "tcp://127.0.0.1:$PORT") >"$WORK/netjob.out" 2>&1 &
NETJOB_PID=$!
wait_until 100 test -S "$KXRUNDIR/PIPE/DEMO" || { echo "netjob did not start"; cat "$WORK/netjob.out"; exit 1; }

# --- one print job ---------------------------------------------------------------
JOB="$WORK/sample.prn"
{
  printf '\033%%-12345X@PJL JOB NAME="netjob demo"\r\n@PJL ENTER LANGUAGE=PCL\r\n\033E'
  for i in $(seq 1 60); do printf 'NETJOB demo line %02d: the quick brown fox jumps over the lazy dog\r\n' "$i"; done
  printf '\f\033E\033%%-12345X@PJL EOJ\r\n\033%%-12345X'
} >"$JOB"
say "printing $(stat -c %s "$JOB") bytes through the pipe \\PIPE\\DEMO"
# pipesend waits for netjob's report and exits 0 only when the printer has the job.
"$PIPESEND" --wait 10 --show-status DEMO "$JOB" || { echo "the job was not delivered"; exit 1; }
wait_until 150 grep -q "End #1" "$SYSLOG1/DEMO.log" || { echo "the job did not finish"; exit 1; }
wait_until 50 grep -q "^job 1 " "$WORK/printer.out" || true

say "the port's log ($SYSLOG1/DEMO.log)"
tr -d '\r' <"$SYSLOG1/DEMO.log"

say "what the printer received"
cat "$WORK/printer.out"
RECEIVED="$WORK/printer/job00001.prn"
TRACE="$TMP/DEMO/JOB00001.TRC"
sha256sum "$JOB" "$RECEIVED" "$TRACE" | sed "s|$WORK/||"
if cmp "$JOB" "$RECEIVED" && cmp "$JOB" "$TRACE"; then
  echo "OK: the printer and the trace file hold exactly the job's bytes"
else
  echo "MISMATCH between the job and what arrived"
  exit 1
fi

# --- stop -------------------------------------------------------------------------
say "stopping netjob with Ctrl-C (SIGINT)"
kill -INT "$NETJOB_PID"
status=0
wait "$NETJOB_PID" || status=$?
NETJOB_PID=""
echo "netjob exit code: $status"
tr -d '\r' <"$SYSLOG1/DEMO.log" | tail -n 2
[ "$status" -eq 0 ] || exit 1

# --- a job the printer confirms (PJL) --------------------------------------------
say "a PJL printer, and netjob DEMOPJL with NETJOB_CONFIRM=pjl"
mkdir -p "$WORK/pjlprinter"
"$PRINTER" --pjl --dir "$WORK/pjlprinter" --port-file "$WORK/pjlprinter.port" tcp://127.0.0.1:0 \
  >"$WORK/pjlprinter.out" 2>&1 &
PJL_PRINTER_PID=$!
wait_until 100 test -s "$WORK/pjlprinter.port" || { echo "printer did not start"; cat "$WORK/pjlprinter.out"; exit 1; }
PJL_PORT=$(cat "$WORK/pjlprinter.port")
(cd "$WORK" && NETJOB_CONFIRM=pjl NETJOB_CONFIRM_TIMEOUT=30 NETJOB_JOB_PAUSE=0 exec "$NETJOB" DEMOPJL "tcp://127.0.0.1:$PJL_PORT") \
  >"$WORK/netjob-pjl.out" 2>&1 &
PJL_NETJOB_PID=$!
wait_until 100 test -S "$KXRUNDIR/PIPE/DEMOPJL" || { echo "netjob did not start"; cat "$WORK/netjob-pjl.out"; exit 1; }
say "printing the same job through \\PIPE\\DEMOPJL: netjob waits for the printer's END"
"$PIPESEND" --wait 10 --show-status DEMOPJL "$JOB" || { echo "the job was not confirmed"; exit 1; }
wait_until 50 grep -q "pjl END" "$WORK/pjlprinter.out" || true
say "what the PJL printer reported"
grep "pjl" "$WORK/pjlprinter.out" || true
tr -d '\r' <"$SYSLOG1/DEMOPJL.log" | grep -E "PJL|End #1" || true
kill -INT "$PJL_NETJOB_PID"
wait "$PJL_NETJOB_PID" || true
PJL_NETJOB_PID=""
say "demo finished"
