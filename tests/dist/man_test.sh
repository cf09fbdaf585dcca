#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The man pages: formatted without a single warning, the sections an
# operator looks for, and no drift from the programs they describe (every
# option a tool's --help offers is in its page).
# Arguments: build directory, source directory.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
MAN=$SRC/dist/man

fail() { echo "FAIL: $*" >&2; exit 1; }

if ! command -v groff >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        source "$SRC/scripts/packages.sh"
        ensure_packages groff-base man-db >/dev/null
    fi
    command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }
fi

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

for page in "$MAN/netjob.8" "$MAN/netjob-adopt.8" "$MAN/loopprinter.1" "$MAN/pipesend.1"; do
    name=$(basename "$page")
    # -ww: all warnings; -z: no output. Any line on stderr is a fault.
    groff -ww -man -z "$page" 2>"$T/warn" || fail "groff failed on $name"
    [ ! -s "$T/warn" ] || { cat "$T/warn" >&2; fail "groff warns about $name"; }
    if command -v man >/dev/null; then
        LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$T/warn" ||
            fail "man failed on $name"
        [ ! -s "$T/warn" ] || { cat "$T/warn" >&2; fail "man --warnings complains about $name"; }
    fi
    # The title's section is the one the page is installed in.
    section=${name##*.}
    grep -q "^\.TH [-A-Z]* $section " "$page" || fail "$name: .TH does not give section $section"
    for s in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -q "^\.SH \"\?$s\"\?\$" "$page" || fail "$name has no section $s"
    done
done

# netjob(8): what an operator needs to run the server.
N=$MAN/netjob.8
for s in ARGUMENTS SIGNALS ENVIRONMENT FILES DIAGNOSTICS MONITORING SYSTEMD CUPS; do
    grep -q "^\.SH $s\$" "$N" || fail "netjob.8 has no section $s"
done
plain=$(sed 's/\\ / /g; s/\\-/-/g; s/\\e/\\/g; s/\\f[BIRP]//g' "$N")
for v in SYSLOG1 TMP KXSYSLOG KXLOGID KXTCPIP_TRACE KXRUNDIR KXPROFILE NETJOB_METRICS_DIR JOURNAL_STREAM; do
    grep -q "^\.B $v\$" "$N" || fail "netjob.8 does not describe the variable $v"
done
for code in 0 1 2 3 254; do
    grep -q "^\.B $code\$" "$N" || fail "netjob.8 does not describe exit status $code"
done
for text in SIGINT SIGTERM SIGQUIT "SigTerm Shutdown" "Total Jobs:" JOB netjob.log \
    sysrc-os2.log kxtcpip.trc OS2SYS.INI netjob@.service "netjob:/PIPE/PRT2" \
    "SetEnv KXRUNDIR" "netjob -l" "DosCreateNPipe rc=231" "Error creating spooler port" \
    "RestartPreventExitStatus=1 2 3" "journalctl -p err" "textfile.directory"; do
    grep -qF -- "$text" <<<"$plain" || fail "netjob.8 does not mention $text"
done

# netjob's help and its page describe the same: every option and variable
# of "netjob --help" is in the page, every option of the synopsis and every
# variable of ENVIRONMENT is in the help (KXSYSLOG and KXLOGID do not touch
# netjob's logs and are left out of the help on purpose), and every metric
# the server writes is described.
NETJOB=$BUILD/server/netjob
[ -x "$NETJOB" ] || fail "$NETJOB is not built"
help=$("$NETJOB" --help) || fail "netjob --help failed"
for o in $(grep -oE -- '(^| )-(-[a-z]+|[a-z?])' <<<"$help" | sort -u); do
    grep -qF -- "$o" <<<"$plain" || fail "netjob.8 does not document the option $o of --help"
done
helpvars=$(sed -n '/^Environment:/,/^$/p' <<<"$help" | grep -oE '^  [A-Z][A-Z0-9_]+')
[ -n "$helpvars" ] || fail "netjob --help lists no environment"
for v in $helpvars; do
    grep -q "^\.B $v\$" "$N" || fail "netjob.8 does not describe the variable $v of --help"
done
for o in $(sed -n '/^\.SH SYNOPSIS/,/^\.SH/p' "$N" | sed 's/\\-/-/g' | grep -oE -- '-(-[a-z]+|[a-z?])' | sort -u); do
    grep -qF -- "$o" <<<"$help" || fail "netjob --help does not offer $o of the synopsis"
done
for v in $(sed -n '/^\.SH ENVIRONMENT/,/^\.SH/p' "$N" | sed -n 's/^\.B \([A-Z][A-Z0-9_]*\)$/\1/p'); do
    case $v in KXSYSLOG | KXLOGID) continue ;; esac
    grep -qw "$v" <<<"$helpvars" || fail "netjob --help does not list the variable $v of the page"
done
for m in $(grep -oE 'netjob_[a-z_]+' "$SRC/server/metrics.cpp" | sort -u); do
    grep -q "^\.B $m\$" "$N" || fail "netjob.8 does not describe the metric $m"
done

# Every option of a tool's usage text appears in its page.
for tool in loopprinter pipesend; do
    exe=$BUILD/tools/$tool
    [ -x "$exe" ] || fail "$exe is not built"
    page=$(sed 's/\\-/-/g' "$MAN/$tool.1")
    opts=$("$exe" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    [ -n "$opts" ] || fail "$tool --help lists no options"
    for o in $opts; do
        grep -qF -- "$o" <<<"$page" || fail "$tool.1 does not document $o"
    done
done

# netjob-adopt (a script in the source tree): every option of its usage
# text, and every variable it reads, in its page.
page=$(sed 's/\\-/-/g' "$MAN/netjob-adopt.8")
usage=$(bash "$SRC/tools/netjob-adopt" --help) || fail "netjob-adopt --help failed"
for o in $(grep -oE -- '(^| )-(-[a-z][a-z-]*|[a-z])' <<<"$usage" | sort -u); do
    grep -qF -- "$o" <<<"$page" || fail "netjob-adopt.8 does not document $o"
done
for v in $(grep -oE '\$\{(NETJOB|KX|CUPS)_?[A-Z_]+' "$SRC/tools/netjob-adopt" | cut -c3- | sort -u); do
    grep -q "^\.B $v\$" "$MAN/netjob-adopt.8" || fail "netjob-adopt.8 does not describe the variable $v"
done

echo "man pages ok"
