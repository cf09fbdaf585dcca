#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and passes all tests on a fresh Debian machine: installs what is
# missing, then builds two configurations (normal, and AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs ctest on both. Each step says how
# long it took, so that a slow run shows where its time went.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/packages.sh"

step_start=$SECONDS
step_done() { echo "== $1: $((SECONDS - step_start)) s"; step_start=$SECONDS; }

ensure_packages "${TEST_PACKAGES[@]}"
step_done "packages"

JOBS=$(nproc 2>/dev/null || echo 2)
for cfg in release asan; do
  dir="$ROOT/build/$cfg"
  extra=()
  [ "$cfg" = asan ] && extra+=(-DNETJOB_SANITIZE=ON)
  echo "== configure $cfg"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  step_done "configure $cfg"
  echo "== build $cfg"
  cmake --build "$dir" -j "$JOBS"
  step_done "build $cfg"
  echo "== test $cfg"
  # Every test's whole output is kept in a file of this run's own: ctest's
  # LastTest.log is overwritten by the next ctest in the directory (a
  # failure rerun alone), and a failure that only shows under load is
  # then gone. The console shows a failed test's output in full.
  log="$dir/Testing/test-$(date -u +%Y%m%dT%H%M%SZ).log"
  rc=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure --test-output-size-failed 4194304 -j "$JOBS" --timeout 900 || rc=$?
  if [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
    cp "$dir/Testing/Temporary/LastTest.log" "$log"
    echo "== every test's output: $log"
  fi
  [ "$rc" -eq 0 ] || exit "$rc"
  step_done "test $cfg"
done
echo "== all tests passed in $SECONDS s"
