#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package (debian/, debhelper) and checks it with lintian.
#   scripts/package.sh [OUTPUT_DIR]     default: build/package
# The build runs in a copy of the source tree in a temporary directory, so
# the tree is left as it was; OUTPUT_DIR receives netjob_VERSION_ARCH.deb
# (and netjob-dbgsym, the debugging symbols stripped from it)
# with its .changes and .buildinfo files and lintian.txt. Any lintian error
# or warning fails the script (an accepted one is overridden in
# debian/netjob.lintian-overrides, with its reason). Installs the packages
# the build needs when they are missing (as root, or through sudo).
# NETJOB_PACKAGE_JOBS: parallel compile jobs (default: the processors, at
# most 6).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/packages.sh"
OUT=${1:-$ROOT/build/package}

step_start=$SECONDS
step_done() { echo "== $1: $((SECONDS - step_start)) s"; step_start=$SECONDS; }

ensure_packages "${PACKAGE_PACKAGES[@]}"

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
jobs=${NETJOB_PACKAGE_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -le 6 ] || jobs=6

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TREE=$WORK/netjob-$version
mkdir "$TREE"
# The files of the source tree without build directories: from git where
# there is one (the files it tracks or would, as they are now on disk),
# else everything but build*/ and .git.
if git -C "$ROOT" rev-parse --show-toplevel >/dev/null 2>&1; then
    (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$TREE"
else
    tar -C "$ROOT" --exclude=./.git --exclude='./build*' -cf - . | tar -xf - -C "$TREE"
fi

echo "== building netjob $version ($jobs jobs)"
if ! (cd "$TREE" && dpkg-buildpackage -us -uc -b -j"$jobs") >"$WORK/build.log" 2>&1; then
    tail -40 "$WORK/build.log" >&2
    echo "FAIL: dpkg-buildpackage failed (the last 40 lines above)" >&2
    exit 1
fi
step_done "build"

mkdir -p "$OUT"
base=netjob_${version}_$arch
cp "$WORK"/*.deb "$WORK/$base.changes" "$WORK/$base.buildinfo" "$WORK/build.log" "$OUT/"

echo "== lintian"
# Info tags are shown too; only errors and warnings fail.
set +e
lintian --display-info --fail-on error,warning "$OUT/$base.changes" >"$OUT/lintian.txt" 2>&1
rc=$?
set -e
cat "$OUT/lintian.txt"
step_done "lintian"
if [ $rc -ne 0 ]; then
    echo "FAIL: lintian found errors or warnings (above)" >&2
    exit 1
fi
echo "== $OUT/$base.deb"
