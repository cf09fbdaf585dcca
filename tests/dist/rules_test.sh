#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The alert rules (dist/prometheus/netjob-rules.yml) as Prometheus reads
# them: "promtool check rules", then promtool's unit tests of every alert
# (netjob-rules_test.yml). And every netjob_ metric a rule reads is one the
# server writes, so a renamed metric does not leave an alert that can never
# fire.
# Arguments: build directory, source directory.
set -euo pipefail
SRC=$(cd "$2" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }

if ! command -v promtool >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        source "$SRC/scripts/packages.sh"
        ensure_packages prometheus >/dev/null 2>&1 || true
    fi
    command -v promtool >/dev/null || { echo "SKIP: promtool (Debian's prometheus) is not installed"; exit 77; }
fi

RULES=$SRC/dist/prometheus/netjob-rules.yml
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

promtool check rules "$RULES" >"$T/check" 2>&1 || { cat "$T/check" >&2; fail "promtool check rules"; }
# The test file names the rules by a path relative to itself.
cp "$RULES" "$SRC/tests/dist/netjob-rules_test.yml" "$T/"
promtool test rules "$T/netjob-rules_test.yml" >"$T/test" 2>&1 || { cat "$T/test" >&2; fail "promtool test rules"; }

# Metrics of the printer-status work (stalls, SNMP), read by the rules
# before the server writes them; checked like the others once it does.
COMING=(netjob_printer_waiting_seconds netjob_printer_state_reason netjob_printer_snmp_up)
names=$(grep -v '^\s*#' "$RULES" | grep -o 'netjob_[a-z_]*' | sort -u)
[ -n "$names" ] || fail "no netjob_ metric in the rules"
for name in $names; do
    grep -rqF "\"$name" "$SRC/server" && continue
    [[ " ${COMING[*]} " == *" $name "* ]] && continue
    fail "the rules read $name, which the server does not write"
done
# Every reason of the printer's table goes to the alert of its severity: an
# error (the printer stops) to NetjobPrinterNeedsAttention, a warning or a
# report (it still prints) to NetjobPrinterWarning, never both. PromQL's
# regular expressions match whole values, as grep -x does.
REASONS=$SRC/protocol/printerreasons.h
if [ -f "$REASONS" ]; then
    regex_of() { sed -n "/alert: $1\$/,/expr:/s/.*reason$2\"\([^\"]*\)\".*/\1/p" "$RULES"; }
    stops=$(regex_of NetjobPrinterNeedsAttention '!~')
    prints=$(regex_of NetjobPrinterWarning '=~')
    [ -n "$stops" ] && [ -n "$prints" ] || fail "no reason expression in the printer alerts"
    rows=$(sed -n 's/^ *{[0-9]*, "\([a-z-]*\)", PRINTER_\([A-Z]*\),.*/\1 \2/p' "$REASONS")
    [ -n "$rows" ] || fail "no rows read from $REASONS"
    while read -r keyword severity; do
        attention=yes warning=no
        echo "$keyword" | grep -Eqx "$stops" && attention=no
        echo "$keyword" | grep -Eqx "$prints" && warning=yes
        want=no
        [ "$severity" = ERROR ] && want=yes
        [ $attention = $want ] && [ $warning != $want ] ||
            fail "$keyword ($severity): NetjobPrinterNeedsAttention $attention, NetjobPrinterWarning $warning"
    done <<<"$rows"
fi
echo "alert rules ok: $(grep -c '^\s*- alert:' "$RULES") alerts checked and tested"
