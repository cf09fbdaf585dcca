#!/usr/bin/env bash
# Builds and passes all tests on a fresh Debian machine: installs what is
# missing, then builds two configurations (normal, and AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs ctest on both.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/packages.sh"
ensure_packages "${TEST_PACKAGES[@]}"

JOBS=$(nproc 2>/dev/null || echo 2)
for cfg in release asan; do
  dir="$ROOT/build/$cfg"
  extra=()
  [ "$cfg" = asan ] && extra+=(-DNETJOB_SANITIZE=ON)
  echo "== configure $cfg"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  echo "== build $cfg"
  cmake --build "$dir" -j "$JOBS"
  echo "== test $cfg"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900
done
echo "== all tests passed"
