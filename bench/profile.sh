#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Times whole processes against a large system profile: "netjob -l" listing
# every registered port, and a server's start-up (its registration) until
# its pipe appears. Usage: bench/profile.sh BUILD_DIR [KEYS]
# (KEYS defaults to 40000; the start-up is timed with half as many).
set -eu
build=${1:?usage: profile.sh BUILD_DIR [KEYS]}
keys=${2:-40000}
netjob="$build/server/netjob"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
pid=

# The profile's text form, written directly: one application, KEYS ports
# with the value ";" and its terminator.
profile() {  # file count
    awk -v n="$2" 'BEGIN {
        print "[PM_SPOOLER_PORT]"
        for (i = 0; i < n; i++) printf "\\\\PIPE\\\\PORT%06d=;\\0\n", i
    }' > "$1"
}

best() {  # best wall time of three runs, in seconds
    b=""
    for i in 1 2 3; do
        s=$(date +%s.%N)
        "$@" > "$work/out"
        e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}

export SYSLOG1="$work" TMP="$work" KXRUNDIR="$work/run"
profile "$work/list.ini" "$keys"
KXPROFILE="$work/list.ini" "$netjob" -l > "$work/out"
[ "$(wc -l < "$work/out")" -eq "$keys" ] || { echo "netjob -l did not list $keys ports" >&2; exit 1; }
t=$(KXPROFILE="$work/list.ini" best "$netjob" -l)
printf 'netjob -l, %d ports:                     %.3f s\n' "$keys" "$t"

# A profile written a moment ago: the listing must not rely on an older file.
profile "$work/fresh.ini" "$keys"
s=$(date +%s.%N)
KXPROFILE="$work/fresh.ini" "$netjob" -l > /dev/null
e=$(date +%s.%N)
printf 'netjob -l, %d ports, profile just written: %.3f s\n' "$keys" "$(echo "$e - $s" | bc)"

half=$((keys / 2))
profile "$work/start.ini" "$half"
s=$(date +%s.%N)
KXPROFILE="$work/start.ini" "$netjob" NEWPORT tcp://127.0.0.1:9 > /dev/null 2>&1 &
pid=$!
while [ ! -S "$work/run/PIPE/NEWPORT" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "netjob ended before its pipe appeared" >&2; exit 1; }
    sleep 0.01
done
e=$(date +%s.%N)
kill -INT "$pid"
wait "$pid" || true
pid=
grep -q 'NEWPORT' "$work/start.ini" || { echo "the new port was not registered" >&2; exit 1; }
printf 'start-up with %d ports until the pipe:   %.3f s\n' "$half" "$(echo "$e - $s" | bc)"
