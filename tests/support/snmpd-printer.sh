#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Test support: the pass_persist script of the private snmpd that the tests
# and benchmarks start (tests/support/snmpd.sh, snmpdrig.h). It answers
# from the file "state" beside it: one "OID<TAB>TYPE<TAB>VALUE" a line in
# the agents' order, replaced whole by the caller. GET answers the object
# itself, GETNEXT the first one after it; "NONE" otherwise.
#
# A printer that changes over time (warms up, prints page after page)
# follows the file "plan" beside it, when there is one: a first line
# "start<TAB><epoch microseconds>", then "MS<TAB>OID<TAB>TYPE<TAB>VALUE"
# lines in time order, each the object's value from MS milliseconds after
# the start on (the state file's value before the first; the last that is
# due wins). The plan changes values, never which objects there are.
state="$(dirname "$0")/state"
plan="$(dirname "$0")/plan"
# The plan's value of OID $1 now, in ptype and pvalue; false for none.
planned() {
  [ -r "$plan" ] || return 1
  local now=${EPOCHREALTIME//[!0-9]/} start= ms oid type value hit=
  while IFS=$'\t' read -r ms oid type value; do
    if [ "$ms" = start ]; then
      start=$oid
      continue
    fi
    [ -n "$start" ] && [ "$oid" = "$1" ] || continue
    (((10#$now - 10#$start) / 1000 >= ms)) || break
    ptype=$type pvalue=$value hit=1
  done <"$plan"
  [ -n "$hit" ]
}
# True when OID $1 comes after OID $2 in the agents' order.
after() {
  local IFS=. i
  local -a a=(${1#.}) b=(${2#.})
  for ((i = 0; i < ${#a[@]} && i < ${#b[@]}; i++)); do
    ((10#${a[i]} > 10#${b[i]})) && return 0
    ((10#${a[i]} < 10#${b[i]})) && return 1
  done
  ((${#a[@]} > ${#b[@]}))
}
while read -r cmd; do
  case "$cmd" in
    PING) echo PONG ;;
    get|getnext)
      read -r want
      found=
      while IFS=$'\t' read -r oid type value; do
        if [ "$cmd" = get ]; then
          [ "$oid" = "${want#.}" ] || continue
        else
          after "$oid" "$want" || continue
        fi
        if planned "$oid"; then
          type=$ptype value=$pvalue
        fi
        printf '.%s\n%s\n%s\n' "$oid" "$type" "$value"
        found=1
        break
      done <"$state"
      [ -n "$found" ] || echo NONE ;;
    set) read -r _; read -r _; echo not-writable ;;
    *) echo NONE ;;
  esac
done
