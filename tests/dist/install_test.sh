#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# "cmake --install" into a temporary DESTDIR: every file in its place with
# its mode, nothing else installed, nothing outside the prefix, and the
# installed programs run.
# Arguments: build directory, source directory.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }

PREFIX=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
[ -n "$PREFIX" ] || fail "no CMAKE_INSTALL_PREFIX in $BUILD/CMakeCache.txt"

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
DEST=$T/root

# A restrictive umask must not leak into the installed modes.
(umask 077 && DESTDIR=$DEST cmake --install "$BUILD" >"$T/install.log" 2>&1) ||
    { cat "$T/install.log" >&2; fail "cmake --install failed"; }
P=$DEST$PREFIX

# Path below the prefix, mode. Programs 0755 (the CUPS backend too: CUPS runs
# a world-executable backend as its unprivileged user), data 0644.
EXPECTED=(
    "sbin/netjob 755"
    "sbin/netjob-adopt 755"
    "bin/loopprinter 755"
    "bin/pipesend 755"
    "lib/cups/backend/netjob 755"
    "lib/systemd/system/netjob@.service 644"
    "lib/sysusers.d/netjob.conf 644"
    "share/man/man8/netjob.8 644"
    "share/man/man8/netjob-adopt.8 644"
    "share/man/man1/loopprinter.1 644"
    "share/man/man1/pipesend.1 644"
    "share/doc/netjob/netjob.env.example 644"
    "share/netjob/prometheus/netjob-rules.yml 644"
)

for entry in "${EXPECTED[@]}"; do
    set -- $entry
    f=$P/$1
    [ -f "$f" ] && [ ! -L "$f" ] || fail "$1 is not installed as a regular file"
    mode=$(stat -c %a "$f")
    [ "$mode" = "$2" ] || fail "$1 has mode $mode, expected $2"
done

# Nothing but the expected files, and nothing outside the prefix (a rule
# with an absolute destination would write into the real system).
(cd "$DEST" && find . -type f -o -type l | sed 's#^\./#/#' | sort) >"$T/found"
for entry in "${EXPECTED[@]}"; do
    set -- $entry
    echo "$PREFIX/$1"
done | sort >"$T/expected"
if ! diff -u "$T/expected" "$T/found" >"$T/diff"; then
    cat "$T/diff" >&2
    fail "the installed files differ from the expected list"
fi

# The backend is installed under its scheme's name only, as a program.
[ ! -e "$P/bin/netjob-backend" ] || fail "the backend was installed as a command"
head -c 4 "$P/lib/cups/backend/netjob" | grep -q 'ELF' || fail "the backend is not a program"

# The unit starts the installed server.
grep -qx "ExecStart=$PREFIX/sbin/netjob %i \$NETJOB_URL" "$P/lib/systemd/system/netjob@.service" ||
    fail "the unit's ExecStart does not name $PREFIX/sbin/netjob"
grep -q '@NETJOB' "$P/lib/systemd/system/netjob@.service" && fail "a placeholder was left in the unit"

# The installed programs run: the server without arguments prints its usage
# and ends with 1; the backend's discovery with an empty profile lists
# nothing and ends with 0; the tools answer --help.
export KXRUNDIR=$T/run KXPROFILE=$T/OS2SYS.INI SYSLOG1=$T TMP=$T
mkdir -m 700 "$T/run"
set +e
(cd "$T" && "$P/sbin/netjob" >"$T/netjob.out" 2>&1)
rc=$?
set -e
[ $rc -eq 1 ] || fail "installed netjob without arguments ended with $rc, expected 1"
grep -q '^Aufruf: NETJOB' "$T/netjob.out" || fail "installed netjob printed no usage text"
out=$(cd "$T" && "$P/lib/cups/backend/netjob") || fail "backend discovery failed"
[ -z "$out" ] || fail "backend discovery listed ports of an empty profile: $out"
"$P/bin/loopprinter" --help >/dev/null || fail "installed loopprinter --help failed"
"$P/bin/pipesend" --help >/dev/null || fail "installed pipesend --help failed"

echo "install tree ok: ${#EXPECTED[@]} files below $PREFIX"
