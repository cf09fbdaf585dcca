#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The systemd template unit as configured for installation: systemd-analyze
# verify finds nothing to complain about (no running systemd needed), the
# hardening keeps its level, every directory the server writes into is one
# that the unit makes writable, configuration errors are not restarted, and
# sysusers.d/netjob.conf makes the account the unit and the README describe.
# Arguments: build directory, source directory.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
UNIT=$BUILD/dist/systemd/netjob@.service

fail() { echo "FAIL: $*" >&2; exit 1; }

if ! command -v systemd-analyze >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        source "$SRC/scripts/packages.sh"
        ensure_packages systemd >/dev/null
    fi
    command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
fi
[ -f "$UNIT" ] || fail "$UNIT was not configured"
NETJOB=$BUILD/server/netjob
[ -x "$NETJOB" ] || fail "$NETJOB is not built"

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

PREFIX=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
exec_line=$(grep '^ExecStart=' "$UNIT")
case "$exec_line" in
    "ExecStart=$PREFIX/sbin/netjob %i \$NETJOB_URL") ;;
    *) fail "unexpected $exec_line" ;;
esac

# verify checks that ExecStart is executable: point it at the built server.
sed "s#^ExecStart=[^ ]*#ExecStart=$NETJOB#" "$UNIT" >"$T/netjob@.service"
(cd "$T" && SYSTEMD_LOG_COLOR=0 systemd-analyze verify --man=no ./netjob@PRT2.service) \
    >"$T/verify.out" 2>&1 || { cat "$T/verify.out" >&2; fail "systemd-analyze verify failed"; }
# Unknown keys and bad values are only warnings: any output is a fault.
[ ! -s "$T/verify.out" ] || { cat "$T/verify.out" >&2; fail "systemd-analyze verify warns"; }

# The hardening must not quietly get lost: exposure 2.0 or better ("OK").
if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
    (cd "$T" && systemd-analyze security --offline=yes --threshold=20 ./netjob@PRT2.service) \
        >"$T/security.out" 2>&1 || { tail -3 "$T/security.out" >&2; fail "the unit's exposure rose above 2.0"; }
    echo "security: $(grep -ao 'Overall exposure level.*' "$T/security.out" | head -1)"
fi

# Under ProtectSystem=strict only the unit's own directories are writable.
# Every place the server writes (named objects, profile, logs, traces, its
# current directory) must lie in one of them, or the server fails at start.
value() { sed -n "s/^$1=//p" "$UNIT"; }
env_value() { sed -n "s/^Environment=$1=//p" "$UNIT"; }
writable=()
for d in $(value RuntimeDirectory); do writable+=("/run/$d"); done
for d in $(value StateDirectory); do writable+=("/var/lib/$d"); done
for d in $(value LogsDirectory); do writable+=("/var/log/$d"); done
[ ${#writable[@]} -ge 3 ] || fail "the unit lacks its runtime, state or logs directory"
inside() {
    local p=$1 w
    for w in "${writable[@]}"; do
        case "$p" in "$w" | "$w"/*) return 0 ;; esac
    done
    return 1
}
for v in KXRUNDIR SYSLOG1 TMP NETJOB_METRICS_DIR; do
    p=$(env_value $v)
    [ -n "$p" ] || fail "the unit does not set $v"
    inside "$p" || fail "$v=$p is not writable under the unit's hardening"
done
p=$(env_value KXPROFILE)
inside "$(dirname "$p")" || fail "KXPROFILE=$p is not writable under the unit's hardening"
inside "$(value WorkingDirectory | sed 's/^-//')" || fail "the working directory is not writable"
# The metrics directory is one the unit makes, not only one it may write
# into: the server does not create it.
metrics=$(env_value NETJOB_METRICS_DIR)
found=no
for d in $(value StateDirectory); do [ "/var/lib/$d" = "$metrics" ] && found=yes; done
[ $found = yes ] || fail "NETJOB_METRICS_DIR=$metrics is not a StateDirectory of the unit"
# A configuration error (exit 1 no argument, 2 invalid name or URL, 3 the
# pipe cannot be created) must not be restarted every RestartSec for ever;
# other failures still are.
[ "$(value Restart)" = on-failure ] || fail "the unit no longer restarts on failure"
prevent=" $(value RestartPreventExitStatus) "
for code in 1 2 3; do
    case "$prevent" in *" $code "*) ;; *) fail "exit status $code would be restarted" ;; esac
done
for code in 0 254; do
    case "$prevent" in *" $code "*) fail "RestartPreventExitStatus names $code" ;; esac
done
# All instances share the run directory: a stop must not remove it.
[ "$(value RuntimeDirectoryPreserve)" = yes ] || fail "stopping one instance would remove every pipe"
# The unit's account is the one sysusers.d/netjob.conf creates, in the
# spooler's group lp, so that the CUPS backend (run as lp) reaches the pipes.
SYSUSERS=$SRC/dist/sysusers/netjob.conf
user=$(value User)
[ -n "$user" ] && [ "$user" != root ] && [ "$user" != lp ] || fail "the unit runs as '$user', not a user of its own"
[ "$(value Group)" = lp ] || fail "the unit's group is not lp"
grep -qE "^u $user - " "$SYSUSERS" || fail "sysusers.d/netjob.conf does not create the user $user"
grep -qx "m $user lp" "$SYSUSERS" || fail "sysusers.d/netjob.conf does not put $user in group lp"
# What systemd-sysusers makes of it, in a private root: the user, a group of
# its own as its primary group, and a member of lp (the README says so).
mkdir -p "$T/root/etc"
printf 'root:x:0:0:root:/root:/bin/sh\nlp:x:7:7:lp:/var/spool/lpd:/usr/sbin/nologin\n' >"$T/root/etc/passwd"
printf 'root:x:0:\nlp:x:7:\n' >"$T/root/etc/group"
: >"$T/root/etc/shadow"
: >"$T/root/etc/gshadow"
systemd-sysusers --root="$T/root" "$SYSUSERS" >/dev/null 2>&1 || fail "systemd-sysusers refuses $SYSUSERS"
entry=$(grep "^$user:" "$T/root/etc/passwd") || fail "systemd-sysusers made no user $user"
gid=$(cut -d: -f4 <<<"$entry")
[ "$(grep "^$user:" "$T/root/etc/group" | cut -d: -f3)" = "$gid" ] ||
    fail "the primary group of $user is not a group $user of its own"
grep -qE "^lp:x:7:(.*,)?$user(,.*)?\$" "$T/root/etc/group" || fail "$user is not a member of lp"
[ "$(cut -d: -f6 <<<"$entry")" = /var/lib/netjob ] || fail "the home of $user is not /var/lib/netjob"
# The platform layer lets lp use a run directory of another user only when
# neither its group nor others can write into it; the backend reads the
# profile in the state directory, so lp must enter that too.
rmode=$(value RuntimeDirectoryMode)
[ $((8#$rmode & 8#022)) -eq 0 ] || fail "RuntimeDirectoryMode=$rmode lets others than $user create sockets"
[ $((8#$rmode & 8#050)) -eq $((8#050)) ] || fail "RuntimeDirectoryMode=$rmode shuts out the group lp"
smode=$(value StateDirectoryMode)
[ $((8#$smode & 8#050)) -eq $((8#050)) ] || fail "StateDirectoryMode=$smode keeps the backend from the profile"
[ $((8#$smode & 8#022)) -eq 0 ] || fail "StateDirectoryMode=$smode lets others change the profile"
# The printer URL comes from the instance's environment file, which the
# example documents.
grep -q '^EnvironmentFile=-/etc/netjob/%i.env$' "$UNIT" || fail "no optional per-instance environment file"
grep -q '^NETJOB_URL=' "$SRC/dist/netjob.env.example" || fail "the example does not set NETJOB_URL"
grep -q 'NETJOB_METRICS_DIR' "$SRC/dist/netjob.env.example" || fail "the example does not mention NETJOB_METRICS_DIR"

echo "systemd unit ok"
