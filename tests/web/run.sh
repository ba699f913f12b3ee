#!/usr/bin/env bash
# The live view's browser tests, for ./run: installs their npm packages from
# the lock file (npm ci), runs them with node's test runner against the
# given native build, and closes with GoogleTest-style totals.
#   tests/web/run.sh NATIVE_BUILD
set -u -o pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
NATIVE=$(cd "$1" && pwd)
if ! (cd "$HERE" && npm ci --no-audit --no-fund --ignore-scripts --silent); then
  echo "[  FAILED  ] 1 test: npm ci in tests/web failed"
  exit 1
fi
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
rc=0
QX_NATIVE=$NATIVE QX_WEB_SHOTS=${QX_WEB_SHOTS:-$NATIVE/web-shots} node --test --test-reporter=tap "$HERE"/ >"$LOG" 2>&1 || rc=$?
cat "$LOG"
pass=$(grep -E '^# pass ' "$LOG" | awk '{print $3}')
fail=$(grep -E '^# fail ' "$LOG" | awk '{print $3}')
echo "[  PASSED  ] ${pass:-0} tests."
if [ "${fail:-0}" -gt 0 ]; then
  echo "[  FAILED  ] ${fail} tests, listed below:"
  grep -E '^not ok' "$LOG" | sed 's/^not ok [0-9]* - /[  FAILED  ] /'
fi
exit $rc
