#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Monitoring at scale: what one idle port's file costs, and a node_exporter
# textfile scrape of many ports' files.
#   1. A real netjob (the one given, or the build's) serves a port whose
#      printer (loopprinter) printed one job and whose SNMP agent (a private
#      snmpd) reports an idle printer with three supplies: the file it then
#      keeps is an idle port's file. Its series (sample lines) and bytes.
#   2. That file copied for PORTS ports (2000), each with its own port
#      label, into one directory, and the node_exporter's textfile collector
#      pointed at it: the scrape's size, its netjob_ series and the time of
#      SCRAPES scrapes (5; median and largest) measured by curl.
# Prints one line per figure; bench/README-metrics.md has the figures.
# Usage: bench/metrics.sh [netjob-binary]   (default build/release/server/netjob)
# Environment: PORTS (2000), SCRAPES (5), BUILD (build/release), KEEP (a
# file to keep the idle port's file in).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/build/release}
NETJOB=${1:-$BUILD/server/netjob}
PORTS=${PORTS:-2000}
SCRAPES=${SCRAPES:-5}
LOOPPRINTER=$BUILD/tools/loopprinter
PIPESEND=$BUILD/tools/pipesend
EXPORTER=$(command -v prometheus-node-exporter || command -v node_exporter || true)
for f in "$NETJOB" "$LOOPPRINTER" "$PIPESEND"; do [ -x "$f" ] || { echo "$f is not built" >&2; exit 1; }; done
[ -n "$EXPORTER" ] || { echo "no node_exporter (Debian: prometheus-node-exporter)" >&2; exit 1; }

T=$(mktemp -d)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$T"
}
trap cleanup EXIT
wait_for() {
    local i
    for i in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

# --- 1. one idle port ---------------------------------------------------------
source "$SRC/tests/support/snmpd.sh"
snmpd_printer "$T/snmpd" 3 "00 00" 1000
# Three supplies: a toner, a drum and a waste box (prtMarkerSuppliesTable:
# type 5, description 6, maximum 8, level 9; colorant 3).
supply() { # row type description max level
    snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.3.1.$1" integer 0
    snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.5.1.$1" integer "$2"
    snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.6.1.$1" string "$3"
    snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.8.1.$1" integer "$4"
    snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.9.1.$1" integer "$5"
}
supply 1 3 "Black Toner" 100 60
supply 2 9 "Drum Unit" 100 80
supply 3 4 "Waste Toner Box" 100 -3
snmpd_start "$T/snmpd" || { echo "snmpd did not start" >&2; exit 1; }
PIDS+=("$SNMPD_PID")
"$LOOPPRINTER" --dir "$T" --port-file "$T/printer.port" tcp://127.0.0.1:0 >/dev/null 2>&1 &
PIDS+=($!)
wait_for test -s "$T/printer.port"
mkdir -m 700 "$T/run" "$T/metrics"
export KXRUNDIR=$T/run KXPROFILE=$T/OS2SYS.INI SYSLOG1=$T TMP=$T NETJOB_METRICS_DIR=$T/metrics NETJOB_JOB_PAUSE=0
export NETJOB_SNMP=auto NETJOB_SNMP_PORT=$SNMPD_PORT
"$NETJOB" PRT2 "tcp://127.0.0.1:$(cat "$T/printer.port")" >/dev/null 2>&1 &
PIDS+=($!)
wait_for test -S "$T/run/PIPE/PRT2"
head -c 4096 /dev/zero >"$T/job"
"$PIPESEND" --no-progress PRT2 "$T/job"
FILE=$T/metrics/PRT2.prom
wait_for grep -q '^netjob_printer_supply_level_ratio.*Waste' "$FILE" || { echo "no supplies in $FILE" >&2; exit 1; }
sleep 1
cp "$FILE" "$T/idle.prom"
[ -z "${KEEP:-}" ] || cp "$T/idle.prom" "$KEEP"
series=$(grep -vc '^#' "$T/idle.prom")
echo "netjob: $NETJOB"
echo "one idle port: $series series, $(wc -c <"$T/idle.prom") bytes"
echo "  zero-valued: $(grep -v '^#' "$T/idle.prom" | grep -c ' 0$')"

# --- 2. many ports, one scrape ------------------------------------------------
mkdir "$T/many"
for i in $(seq -w 1 "$PORTS"); do
    sed "s/port=\"PRT2\"/port=\"P$i\"/" "$T/idle.prom" >"$T/many/P$i.prom"
done
port=
for _ in 1 2 3 4 5; do
    try=$((20000 + RANDOM % 30000))
    "$EXPORTER" --collector.disable-defaults --collector.textfile --collector.textfile.directory="$T/many" \
        --web.listen-address="127.0.0.1:$try" >"$T/exporter.log" 2>&1 &
    pid=$!
    wait_for grep -q 'Listening on' "$T/exporter.log" || true
    if kill -0 "$pid" 2>/dev/null && grep -q 'Listening on' "$T/exporter.log"; then
        PIDS+=("$pid")
        port=$try
        break
    fi
    kill "$pid" 2>/dev/null || true
done
[ -n "$port" ] || { echo "the node_exporter did not start" >&2; exit 1; }
times=()
for _ in $(seq "$SCRAPES"); do
    times+=("$(curl -s -o "$T/scrape" -w '%{time_total}' "http://127.0.0.1:$port/metrics")")
done
grep -qx 'node_textfile_scrape_error 0' "$T/scrape" || echo "  (the collector reports a scrape error)"
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "$PORTS ports: $(grep -c '^netjob_' "$T/scrape") netjob_ series, $(wc -c <"$T/scrape") bytes per scrape"
echo "  scrape seconds: median $(sed -n "$(((SCRAPES + 1) / 2))p" <<<"$sorted"), largest $(tail -n 1 <<<"$sorted")" \
    "(all: ${times[*]})"
