#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a
# bounded time: scripts/fuzz.sh [seconds per target, default 60] [target...]
# Not part of the test run; findings (crash-*, leak-*, timeout-*) are left
# in build/fuzz/findings.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_TARGET=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(url_fuzz recv_fuzz snmp_fuzz statusline_fuzz terminaltext_fuzz)

BUILD="$ROOT/build/fuzz"
# The library itself is instrumented too, so that the fuzzer is guided by
# the coverage of the code under test, not only of the small harnesses.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNETJOB_FUZZ=ON -DNETJOB_TESTS=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target "${TARGETS[@]}"

mkdir -p "$BUILD/findings"
status=0
for t in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t for ${SECONDS_PER_TARGET}s"
  # The trace must stay off whatever the caller's environment says.
  if ! (cd "$BUILD/findings" && env -u KXTCPIP_TRACE "$BUILD/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" \
        -max_len=4096 -timeout=30 -print_final_stats=1 "$corpus"); then
    echo "== $t found a problem (see $BUILD/findings)"
    status=1
  fi
done
exit $status
