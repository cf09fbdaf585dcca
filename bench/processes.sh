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

bench_cleanup() {
  local p
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
