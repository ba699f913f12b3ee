#!/usr/bin/env bash
# Runs the Windows monitor (qxmon.exe) under Wine against a Linux serial
# device, in one command:
#   qxmon-wine DEVICE [qxmon options]
# It links the device as a COM port in the Wine prefix (dosdevices/comN) and
# passes --port COMn. For a pseudo-terminal it also preloads
# libfakemodem32.so: Wine asks the device for its modem lines while it
# waits for serial events, and a pseudo-terminal has none to give. A real
# /dev/ttyS* or /dev/ttyUSB* answers for itself and needs no preload.
#
# Settings: WINEPREFIX (default ~/.wine), QXMON_EXE (qxmon.exe), QX_FAKEMODEM
# (libfakemodem32.so), QXMON_COM (the COM number to use), QXMON_WINE_LOG (the
# Wine server's log; default PREFIX/qxmon-wineserver.log).
set -u -o pipefail
VERSION=1.0.0  # the library's (QX5120_VERSION_STRING)

if [ $# -eq 1 ] && [ "$1" = --version ]; then echo "qxmon-wine $VERSION"; exit 0; fi
if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: qxmon-wine DEVICE [qxmon options]   (for example: qxmon-wine /dev/ttyUSB0 --rate 100)" >&2
  [ $# -ge 1 ] && exit 0
  exit 2
fi
dev=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

first_file() {  # the first of the paths that exists
  local f
  for f in "$@"; do [ -n "$f" ] && [ -f "$f" ] && { echo "$f"; return 0; }; done
  return 1
}

[ -e "$dev" ] || { echo "qxmon-wine: no such device $dev: check that the board or its adapter is plugged in (ls /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id)" >&2; exit 1; }
[ -c "$dev" ] || { echo "qxmon-wine: $dev is not a serial device (not a character device): give the board's device, such as /dev/ttyUSB0" >&2; exit 1; }
real=$(readlink -f "$dev")
case $dev in /*) ;; *) dev=$(pwd)/$dev ;; esac

exe=$(first_file "${QXMON_EXE:-}" "$here/qxmon.exe" "$here/../bin/qxmon.exe" "$here/../../build/win32/bin/qxmon.exe") ||
  { echo "qxmon-wine: cannot find qxmon.exe beside $here: set QXMON_EXE to its path" >&2; exit 1; }
command -v wine >/dev/null || { echo "qxmon-wine: wine is not installed (apt-get install wine wine32:i386)" >&2; exit 1; }

prefix=${WINEPREFIX:-$HOME/.wine}
if [ ! -d "$prefix/dosdevices" ]; then
  echo "qxmon-wine: no Wine prefix at $prefix: run 'wineboot -i' once (or set WINEPREFIX to yours)" >&2
  exit 1
fi

# The COM number: one that already points at this device, else the first free.
com=${QXMON_COM:-}
if [ -z "$com" ]; then
  for n in $(seq 1 128); do
    l=$prefix/dosdevices/com$n
    if [ -L "$l" ] && [ "$(readlink -f "$l")" = "$real" ]; then com=$n; break; fi
  done
fi
if [ -z "$com" ]; then
  for n in $(seq 1 128); do
    [ -e "$prefix/dosdevices/com$n" ] || [ -L "$prefix/dosdevices/com$n" ] || { com=$n; break; }
  done
fi
[ -n "$com" ] || { echo "qxmon-wine: every COM port of $prefix/dosdevices is taken: set QXMON_COM" >&2; exit 1; }
ln -sfn "$dev" "$prefix/dosdevices/com$com" ||
  { echo "qxmon-wine: cannot link $prefix/dosdevices/com$com to $dev" >&2; exit 1; }

preload=${LD_PRELOAD:-}
case $real in
  /dev/pts/*)
    # Installed (lib/qx5120/wine, or under a multiarch lib folder), beside
    # this script, or in the build tree.
    fake=$(first_file "${QX_FAKEMODEM:-}" "$here/../lib/qx5120/wine/libfakemodem32.so" \
      "$here"/../lib/*/qx5120/wine/libfakemodem32.so "$here/libfakemodem32.so" \
      "$here/../../build/native/lib/libfakemodem32.so") ||
      { echo "qxmon-wine: $dev is a pseudo-terminal, and Wine needs the modem-line preload libfakemodem32.so for it: set QX_FAKEMODEM to its path" >&2; exit 1; }
    # Its 64-bit twin beside it serves Wine's 64-bit loader (the x64 qxmon.exe).
    [ -f "${fake%32.so}64.so" ] && fake=$fake:${fake%32.so}64.so
    preload=$fake${preload:+:$preload}
    ;;
esac

echo "qxmon-wine: COM$com is $dev ($prefix/dosdevices/com$com)${preload:+; preloading $preload}" >&2

# The Wine server's own output goes to a log file, not to the terminal: the
# server is the session leader that opens the serial device, so the device
# becomes its controlling terminal, and when the line hangs up the kernel
# sends it SIGHUP, on which it prints its whole object table (thousands of
# lines) to the standard error it was started with. A server that already
# runs for the prefix keeps the output it was started with.
log=${QXMON_WINE_LOG:-$prefix/qxmon-wineserver.log}
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
if ! command -v wineserver >/dev/null; then
  echo "qxmon-wine: wineserver is not on PATH, so Wine starts its server itself, and the server's own output (its object table when the line hangs up) comes to this terminal" >&2
elif wineserver -p5 >>"$log" 2>&1 </dev/null; then
  echo "qxmon-wine: the Wine server's own output goes to $log" >&2
else
  echo "qxmon-wine: a Wine server already runs for $prefix; its own output goes where it was started (wineserver -k ends it)" >&2
fi

# Each half of Wine cannot take the other's preload and says so; that line
# is left out, line by line as it comes. Where standard output and
# standard error are the same (a terminal, a log file, |&), both go through
# one filter, so that their lines keep the order the monitor wrote them in;
# else standard error alone does. The filter outlives a Ctrl-C, so that the
# monitor's closing lines still come through.
filter() { trap "" INT; exec grep --line-buffered -v "wrong ELF class"; }
same() { [ "$(stat -L -c %d:%i "/proc/$$/fd/1" 2>/dev/null)" = "$(stat -L -c %d:%i "/proc/$$/fd/2" 2>/dev/null)" ]; }
if same; then
  LD_PRELOAD=$preload wine "$exe" --port "COM$com" "$@" 2>&1 | filter
  exit "${PIPESTATUS[0]}"
fi
LD_PRELOAD=$preload wine "$exe" --port "COM$com" "$@" 2> >(filter >&2)
