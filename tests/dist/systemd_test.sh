#!/usr/bin/env bash
# The systemd template unit as configured for installation: systemd-analyze
# verify finds nothing to complain about (no running systemd needed), the
# hardening keeps its level, and every directory the server writes into is
# one that the unit makes writable.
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
for v in KXRUNDIR SYSLOG1 TMP; do
    p=$(env_value $v)
    [ -n "$p" ] || fail "the unit does not set $v"
    inside "$p" || fail "$v=$p is not writable under the unit's hardening"
done
p=$(env_value KXPROFILE)
inside "$(dirname "$p")" || fail "KXPROFILE=$p is not writable under the unit's hardening"
inside "$(value WorkingDirectory | sed 's/^-//')" || fail "the working directory is not writable"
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

echo "systemd unit ok"
