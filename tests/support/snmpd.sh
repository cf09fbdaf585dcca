# SPDX-License-Identifier: Apache-2.0
# Test and benchmark support (sourced, not run): a private snmpd serving a
# printer's objects (the Host Resources printer table and the Printer MIB)
# from a state file that the caller changes while the agent runs, through a
# pass_persist script. It answers the community "public" on 127.0.0.1 at a
# free high port; everything lives in the caller's directory.
#   snmpd_start DIR                       starts it in DIR (made when missing);
#                                         sets SNMPD_PID and SNMPD_PORT
#   snmpd_set DIR OID TYPE VALUE          sets one object: OID dotted without
#                                         a leading dot, TYPE as pass_persist
#                                         writes it (integer, counter, string,
#                                         octet: hex bytes "40 00", ...)
#   snmpd_printer DIR STATUS BITS COUNT   the printer's state: hrPrinterStatus
#                                         (3 idle, 4 printing), its error bits
#                                         (hex) and the page counter
# The caller stops SNMPD_PID when done. Returns non-zero when snmpd is
# missing or did not start (its log: DIR/snmpd.log).

SNMPD_EXE=${SNMPD_EXE:-/usr/sbin/snmpd}
SNMPD_PRINTER_SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/snmpd-printer.sh"
# The host-resources modules read the machine's devices and need
# privileges a container lacks; the printer's objects come from the script.
SNMPD_LEAVE_OUT=-host,hr_system,hr_storage,hr_device,hr_other,hr_proc,hr_network,hr_print,hr_disk,hr_partition
SNMPD_LEAVE_OUT+=,hr_filesys,hr_swrun,hr_swinst

# The objects, one "OID<TAB>TYPE<TAB>VALUE" a line in the agents' order
# (GETNEXT answers the first one after the asked OID), replaced whole so
# that the agent never reads half a change.
snmpd_set() {
  local dir=$1 oid=$2 type=$3 value=$4
  mkdir -p "$dir"
  touch "$dir/state"
  { awk -F'\t' -v oid="$oid" '$1 != oid' "$dir/state"; printf '%s\t%s\t%s\n' "$oid" "$type" "$value"; } |
    sort -t $'\t' -k1,1V >"$dir/state.new"
  mv -f "$dir/state.new" "$dir/state"
}

snmpd_printer() {
  snmpd_set "$1" 1.3.6.1.2.1.25.3.5.1.1.1 integer "$2"
  snmpd_set "$1" 1.3.6.1.2.1.25.3.5.1.2.1 octet "$3"
  snmpd_set "$1" 1.3.6.1.2.1.43.10.2.1.4.1.1 counter "$4"
}

snmpd_start() {
  local dir=$1 attempt i
  SNMPD_PID=
  SNMPD_PORT=
  [ -x "$SNMPD_EXE" ] || return 1
  mkdir -p "$dir"
  touch "$dir/state"
  # The script answers from the state file beside it.
  cp "$SNMPD_PRINTER_SCRIPT" "$dir/printer.sh"
  chmod 755 "$dir/printer.sh"
  printf 'rocommunity public 127.0.0.1\npass_persist .1.3.6.1.2.1.25.3.5 %s\npass_persist .1.3.6.1.2.1.43 %s\n' \
    "$dir/printer.sh" "$dir/printer.sh" >"$dir/snmpd.conf"
  # A port that is taken makes snmpd end at once: another one is tried.
  for attempt in 1 2 3 4 5; do
    SNMPD_PORT=$((20000 + RANDOM % 40000))
    rm -f "$dir/snmpd.log"
    # MIBS empty: no MIB files are read, so no warnings and a quick start.
    MIBS= SNMP_PERSISTENT_DIR="$dir" SNMPCONFPATH= "$SNMPD_EXE" -f -C -c "$dir/snmpd.conf" -Lf "$dir/snmpd.log" \
      -I "$SNMPD_LEAVE_OUT" "udp:127.0.0.1:$SNMPD_PORT" </dev/null >/dev/null 2>&1 &
    SNMPD_PID=$!
    # It logs its version once it listens.
    for i in $(seq 100); do
      grep -q "NET-SNMP version" "$dir/snmpd.log" 2>/dev/null && kill -0 "$SNMPD_PID" 2>/dev/null && return 0
      kill -0 "$SNMPD_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$SNMPD_PID" 2>/dev/null || true
    wait "$SNMPD_PID" 2>/dev/null || true
  done
  SNMPD_PID=
  return 1
}
