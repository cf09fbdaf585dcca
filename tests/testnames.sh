#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The test suite's own rules, checked on the registered tests: every ctest
# line of "ctest -N" (the test's name) fits in 100 characters, a
# parameterised test is named by its case, not by an index or a dump of its
# parameter's bytes, and every GTEST_SKIP says why.
# Usage: testnames.sh CTEST BUILD_DIR SOURCE_DIR
set -euo pipefail
CTEST=$1 BUILD=$2 SRC=$3
status=0
list=$("$CTEST" --test-dir "$BUILD" -N)
long=$(awk 'length > 100' <<<"$list")
if [ -n "$long" ]; then
  echo "ctest lines over 100 characters (shorten the test's or the case's name):"
  echo "$long"
  status=1
fi
unnamed=$(grep -E '^ *Test +#[0-9]+: .*(/[0-9]+$|GetParam|-byte object)' <<<"$list" || true)
if [ -n "$unnamed" ]; then
  echo "parameterised tests without a name generator:"
  echo "$unnamed"
  status=1
fi
silent=$(grep -rn --include='*.cpp' --include='*.h' 'GTEST_SKIP()' "$SRC/tests" | grep -v 'GTEST_SKIP() *<<' || true)
if [ -n "$silent" ]; then
  echo "skips that do not say why (GTEST_SKIP() << \"reason\"):"
  echo "$silent"
  status=1
fi
[ $status -eq 0 ] && echo "$(grep -c ' Test *#' <<<"$list") test names checked"
exit $status
