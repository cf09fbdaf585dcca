#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Times whole processes: hexdump_bench --dump against xxd on the same 64 MiB
# of random data, output to /dev/null. Usage: bench/hexdump.sh BUILD_DIR
set -eu
build=${1:?usage: hexdump.sh BUILD_DIR}
tool="$build/bench/hexdump_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 67108864 /dev/urandom > "$work/data.bin"

best() {  # best wall time of three runs, in seconds
    b=""
    for i in 1 2 3; do
        s=$(date +%s.%N)
        "$@" > /dev/null
        e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}

k=$(best "$tool" --dump "$work/data.bin")
x=$(best xxd "$work/data.bin")
printf 'kxHexDump (hexdump_bench --dump): %.2f s  %.0f MiB/s\n' "$k" "$(echo "64 / $k" | bc -l)"
printf 'xxd:                              %.2f s  %.0f MiB/s\n' "$x" "$(echo "64 / $x" | bc -l)"
