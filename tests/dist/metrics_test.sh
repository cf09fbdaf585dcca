#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The monitoring file as its real reader sees it: a running netjob keeps
# <PORT>.prom in NETJOB_METRICS_DIR, and the node_exporter textfile
# collector, run as its own user and let in by the ACLs that netjob(8) and
# the README show, reads it without a scrape error and offers every netjob_
# metric with the port's label, and a delivered job shows in the scrape.
# A second port whose printer's SNMP agent (a private snmpd) reports
# supplies of one name twice, two long names that are one once cut, and a
# reason: every supply is its own series in the scrape, only the set reason
# has one, the file passes "promtool check metrics", and the collector
# reads both files without an error.
# Arguments: build directory, source directory.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }

find_exporter() { command -v prometheus-node-exporter || command -v node_exporter || true; }
EXPORTER=$(find_exporter)
if [ -z "$EXPORTER" ] || ! command -v setfacl >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        source "$SRC/scripts/packages.sh"
        ensure_packages prometheus-node-exporter acl >/dev/null 2>&1 || true
    fi
    EXPORTER=$(find_exporter)
    [ -n "$EXPORTER" ] || { echo "SKIP: the node_exporter is not installed"; exit 77; }
fi
NETJOB=$BUILD/server/netjob
PRINTER=$BUILD/tools/loopprinter
PIPESEND=$BUILD/tools/pipesend
for exe in "$NETJOB" "$PRINTER" "$PIPESEND"; do [ -x "$exe" ] || fail "$exe is not built"; done

T=$(mktemp -d)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$T"
}
trap cleanup EXIT

# The unit's layout: a state directory and its metrics directory, both 0750.
STATE=$T/state
METRICS=$STATE/metrics
mkdir -m 0750 "$STATE" "$METRICS"
mkdir -m 0700 "$T/run"
# No pause before the job: it is not what this check is about.
export KXRUNDIR=$T/run KXPROFILE=$STATE/OS2SYS.INI SYSLOG1=$T TMP=$T NETJOB_METRICS_DIR=$METRICS NETJOB_JOB_PAUSE=0
unset KXSYSLOG KXTCPIP_TRACE KXLOGID JOURNAL_STREAM

"$PRINTER" --dir "$T" --port-file "$T/printer.port" tcp://127.0.0.1:0 >"$T/printer.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$T/printer.port" ] && break; sleep 0.1; done
[ -s "$T/printer.port" ] || fail "the loopback printer did not start"
"$NETJOB" PRT7 "tcp://127.0.0.1:$(cat "$T/printer.port")" >"$T/netjob.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -S "$T/run/PIPE/PRT7" ] && break; sleep 0.1; done
[ -S "$T/run/PIPE/PRT7" ] || { cat "$T/PRT7.log" >&2; fail "netjob does not serve PRT7"; }
[ -f "$METRICS/PRT7.prom" ] || fail "no $METRICS/PRT7.prom at start"

# A port whose printer's agent reports supplies whose names collide: two
# "Black Toner" cartridges, and two names that are one once cut to the
# field (47 characters), and the reason toner-low.
SUPPLY_PORT=
source "$SRC/tests/support/snmpd.sh"
if [ -x "$SNMPD_EXE" ]; then
    # lowToner is 0x20 of the error bits' first byte.
    snmpd_printer "$T/snmpd" 3 "20 00" 1000
    LONGNAME="Toner Cartridge for the Second Feeder of the Large Capacity"
    row=0
    for supply in "3|Black Toner|100|60|1" "3|Black Toner|100|30|1" "3|$LONGNAME A|200|50|2" \
        "3|$LONGNAME B|200|-3|2"; do
        IFS='|' read -r type name max level colorant <<<"$supply"
        row=$((row + 1))
        snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.3.1.$row" integer "$colorant"
        snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.5.1.$row" integer "$type"
        snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.6.1.$row" string "$name"
        snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.8.1.$row" integer "$max"
        snmpd_set "$T/snmpd" "1.3.6.1.2.1.43.11.1.1.9.1.$row" integer "$level"
    done
    snmpd_set "$T/snmpd" 1.3.6.1.2.1.43.12.1.1.4.1.1 string black
    snmpd_set "$T/snmpd" 1.3.6.1.2.1.43.12.1.1.4.1.2 string cyan
    if snmpd_start "$T/snmpd"; then
        PIDS+=("$SNMPD_PID")
        NETJOB_SNMP=auto NETJOB_SNMP_PORT=$SNMPD_PORT "$NETJOB" PRT6 "tcp://127.0.0.1:$(cat "$T/printer.port")" \
            >"$T/netjob6.out" 2>&1 &
        PIDS+=($!)
        SUPPLY_PORT=PRT6
        supplies_in() { [ "$(grep -c '^netjob_printer_supply_level_ratio{port="PRT6"' "$METRICS/PRT6.prom")" -eq 4 ]; }
        for _ in $(seq 100); do supplies_in 2>/dev/null && break; sleep 0.1; done
        supplies_in || { cat "$METRICS/PRT6.prom" "$T/PRT6.log" >&2; fail "the four supplies are not in PRT6's file"; }
        if command -v promtool >/dev/null; then
            promtool check metrics <"$METRICS/PRT6.prom" >"$T/promtool" 2>&1 ||
                { cat "$T/promtool" >&2; fail "promtool check metrics finds fault with PRT6's file"; }
        fi
    else
        echo "note: snmpd did not start; the supplies are not checked"
    fi
fi

# A job; the file is rewritten once its end is counted.
head -c 4096 /dev/urandom >"$T/job.in"
"$PIPESEND" --no-progress PRT7 "$T/job.in" || fail "pipesend failed"
for _ in $(seq 300); do
    grep -qx 'netjob_jobs_total{port="PRT7"} 1' "$METRICS/PRT7.prom" && break
    sleep 0.1
done

# The collector as its own user where the package made one, let through the
# 0750 directories by ACLs, as the documentation tells the operator to.
run_as=()
if id prometheus >/dev/null 2>&1 && command -v setfacl >/dev/null && command -v setpriv >/dev/null; then
    setfacl -m u:prometheus:x "$T" "$STATE" || fail "setfacl on $STATE"
    setfacl -m u:prometheus:rx "$METRICS" || fail "setfacl on $METRICS"
    run_as=(setpriv --reuid=prometheus --regid=prometheus --clear-groups)
fi

port=""
for _ in 1 2 3 4 5; do
    try=$((20000 + RANDOM % 30000))
    "${run_as[@]}" "$EXPORTER" --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$METRICS" --web.listen-address="127.0.0.1:$try" >"$T/exporter.log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
        grep -q 'Listening on' "$T/exporter.log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && grep -q 'Listening on' "$T/exporter.log"; then
        PIDS+=("$pid")
        port=$try
        break
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
[ -n "$port" ] || { cat "$T/exporter.log" >&2; fail "the node_exporter did not start"; }

scrape() {
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    tr -d '\r' <&3
    exec 3<&-
}
scrape >"$T/scrape"
grep -qx 'node_textfile_scrape_error 0' "$T/scrape" || {
    grep textfile "$T/scrape" "$T/exporter.log" >&2
    fail "the collector could not read the file"
}
for name in netjob_jobs_total netjob_bytes_total netjob_last_job_end_timestamp_seconds \
    netjob_last_delivered_timestamp_seconds netjob_start_time_seconds; do
    grep -q "^# TYPE $name " "$T/scrape" || fail "no TYPE of $name in the scrape"
    grep -q "^$name{port=\"PRT7\"} [0-9]" "$T/scrape" || fail "no $name of PRT7 in the scrape"
done
for reason in open send answer stop; do
    grep -q "^netjob_jobs_failed_total{port=\"PRT7\",reason=\"$reason\"} [0-9]" "$T/scrape" ||
        fail "no failed count for $reason in the scrape"
done
if [ -n "$SUPPLY_PORT" ]; then
    # Each supply its own series (the collector keeps one of a duplicate
    # and reports no error), with its row and colour; the set reason only.
    [ "$(grep -c '^netjob_printer_supply_level_ratio{.*port="PRT6"' "$T/scrape")" -eq 4 ] ||
        { grep supply "$T/scrape" "$T/exporter.log" >&2; fail "the scrape does not hold PRT6's four supplies"; }
    grep -q '^netjob_printer_supply_level_ratio{.*index="2",.*supply="Black Toner".*} 0.3$' "$T/scrape" ||
        { grep supply "$T/scrape" >&2; fail "the second Black Toner is not in the scrape"; }
    grep -q '^netjob_printer_state_reason{.*reason="toner-low".*} 1$' "$T/scrape" ||
        { grep reason "$T/scrape" >&2; fail "the reason toner-low is not in the scrape"; }
    [ "$(grep -c '^netjob_printer_state_reason{.*port="PRT6"' "$T/scrape")" -eq 1 ] ||
        { grep reason "$T/scrape" >&2; fail "reasons the printer does not report have series"; }
fi
grep -qx 'netjob_jobs_total{port="PRT7"} 1' "$T/scrape" || fail "the delivered job is not in the scrape"
grep -qx 'netjob_bytes_total{port="PRT7"} 4096' "$T/scrape" || fail "the job's bytes are not in the scrape"
grep -qx 'netjob_last_job_delivered{port="PRT7"} 1' "$T/scrape" || fail "the job does not show as delivered"
echo "metrics ok: read by $(basename "$EXPORTER")${run_as:+ as prometheus}, one job counted"
