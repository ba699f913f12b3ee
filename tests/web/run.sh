#!/usr/bin/env bash
# The live view's browser tests, for ./run: installs their npm packages from
# the lock file (npm ci), runs them with node's test runner against the
# given native build's monitor, or with a Windows build its qxmon.exe under
# Wine (WINEPREFIX, with a Wine server running), and closes with
# GoogleTest-style totals.
#   tests/web/run.sh NATIVE_BUILD [WIN32_BUILD]
set -u -o pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
NATIVE=$(cd "$1" && pwd)
WIN=""
if [ $# -ge 2 ]; then
  WIN=$(cd "$2" && pwd)
  export WINEPREFIX=${WINEPREFIX:-$WIN/../wine/prefix} WINEDEBUG=${WINEDEBUG:--all}
fi
if ! (cd "$HERE" && npm ci --no-audit --no-fund --ignore-scripts --silent); then
  echo "[  FAILED  ] 1 test: npm ci in tests/web failed"
  exit 1
fi
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
rc=0
QX_NATIVE=$NATIVE QX_WIN=$WIN QX_WEB_SHOTS=${QX_WEB_SHOTS:-${WIN:-$NATIVE}/web-shots} node --test --test-reporter=tap "$HERE"/ >"$LOG" 2>&1 || rc=$?
cat "$LOG"
pass=$(grep -E '^# pass ' "$LOG" | awk '{print $3}')
fail=$(grep -E '^# fail ' "$LOG" | awk '{print $3}')
echo "[  PASSED  ] ${pass:-0} tests."
if [ "${fail:-0}" -gt 0 ]; then
  echo "[  FAILED  ] ${fail} tests, listed below:"
  grep -E '^not ok' "$LOG" | sed 's/^not ok [0-9]* - /[  FAILED  ] /'
fi
exit $rc
