#!/usr/bin/env bash
# Checks of the simulation build as a host developer meets it: the demo host
# beside the simulation library, with no board, no simulator process, no
# serial line (under Wine: no COM mapping and no preload), its settings and
# control channel; and that the release library holds none of it. Usage:
# simbuild_check.sh WIN_BUILD|- NATIVE_BUILD [windows] ("-": the native
# build only; "windows": the Windows build's checks only, as for the x64
# build, whose native checks the x86 run has made).
# Prints a GoogleTest-style summary.
NATIVE=$(cd "$2" && pwd)
WIN=""
[ "$1" != - ] && WIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
TMP=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$NATIVE/../wine/prefix}
. "$HERE/testenv.sh"  # wine_ready, check, sim_ask
HOST_PID=""
trap '[ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null; rm -rf "$TMP"' EXIT
eventually() {  # retries a command for up to 10 s
  local _
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.05; done
  return 1
}
# No simulator, no serial line, no preload: nothing of the test harness.
unset QX_SIM_CONTROL QX_COM_DIR LD_PRELOAD QX_SIM_SETUP QX_SIM_LISTEN QX_SIM_LISTEN_FILE QX_TRACE
cp "$HERE/../tools/demo/QX5120Prms.ini" "$TMP/"

# host KIND ARGS...: the demo host beside the simulation library, in TMP;
# KIND is native or win (under Wine, with no preload).
host() {
  local kind=$1; shift
  if [ "$kind" = win ]; then
    (cd "$TMP" && wine "$WIN/sim/qxdemo.exe" "$@" 2>/dev/null | tr -d '\r')
  else
    (cd "$TMP" && "$NATIVE/sim/qxdemo" "$@")
  fi
}

# The device comes up on COM3 (which no one mapped), the mode register reads
# 03, every measurement wakes the callback and sets the status bit.
comes_up() {
  local out
  out=$(host "$1" --port COM3 --seconds 1 --rate 50) || { echo "$out"; return 1; }
  grep -q "^device up on COM3; mode register E0 = 03$" <<<"$out" &&
    [ "$(grep -c "^C0=01 data=1A2B3C4D " <<<"$out")" -ge 5 ] &&
    grep -qE "^([0-9]+) measurements started, \1 completed$" <<<"$out" || { echo "$out"; return 1; }
}
# QX_SIM_SETUP sets the model at start: board put down with -y up, a bias.
setup_shapes() {
  local out
  out=$(QX_SIM_SETUP="model 1; orient -y; accel_noise 0; accel_bias 1 2 3" host "$1" --seconds 1 --rate 100)
  [ "$(grep -c "accel=" <<<"$out")" -ge 3 ] && [ "$(grep "accel=" <<<"$out" | grep -vc "accel=1,-62,3 ")" -eq 0 ] ||
    { echo "$out"; return 1; }
}
# A setup the board refuses, or a control port that is no port: the device
# does not come up, and the report says why.
bad_setup() {
  local out
  if [ "$1" = win ]; then
    out=$(cd "$TMP" && QX_SIM_SETUP="model 1; orient up" WINEDEBUG=-all,+debugstr wine "$WIN/sim/qxdemo.exe" --seconds 1 2>&1 | tr -d '\r')
  else
    out=$(cd "$TMP" && QX_SIM_SETUP="model 1; orient up" QX_DEBUG_OUTPUT=1 "$NATIVE/sim/qxdemo" --seconds 1 2>&1)
  fi
  grep -q "the device did not come up on COM3" <<<"$out" &&
    grep -q "QXCOM_Open : The simulated board did not start: QX_SIM_SETUP: 'orient up' is refused: err orient wants" <<<"$out" ||
    { echo "$out"; return 1; }
  [ "$1" = win ] && return 0
  out=$(cd "$TMP" && QX_SIM_LISTEN=12ab QX_DEBUG_OUTPUT=1 "$NATIVE/sim/qxdemo" --seconds 1 2>&1)
  grep -q "QXCOM_Open : The simulated board did not start: QX_SIM_LISTEN: '12ab' is not a port number (0 to 65535)" <<<"$out" ||
    { echo "$out"; return 1; }
}
# The line trace says that the board is simulated.
trace_says() {
  rm -f "$TMP/trace.txt"
  QX_TRACE=trace.txt host "$1" --seconds 0 >/dev/null
  grep -q "the simulated board is in use" "$TMP/trace.txt" || { cat "$TMP/trace.txt"; return 1; }
}
# The control channel, from outside the process, while the host runs: the
# acceleration follows the orientation it sets.
control_moves() {
  local kind=$1 file=$TMP/control-port port answer
  rm -f "$file" "$TMP/host.out"
  local path=$file
  [ "$kind" = win ] && path=Z:$file
  QX_SIM_SETUP="model 1; orient +z; accel_noise 0" QX_SIM_LISTEN=0 QX_SIM_LISTEN_FILE=$path \
    host "$kind" --seconds 6 --rate 50 >"$TMP/host.out" &
  HOST_PID=$!
  eventually test -s "$file" || { echo "no control port written"; return 1; }
  port=$(awk '{print $1}' "$file")
  eventually grep -q "accel=0,0,64 " "$TMP/host.out" || { cat "$TMP/host.out"; return 1; }
  answer=$(sim_ask "$port" "orient -x")
  [ "$answer" = ok ] || { echo "orient answered '$answer'"; return 1; }
  eventually grep -q "accel=-64,0,0 " "$TMP/host.out" || { cat "$TMP/host.out"; return 1; }
  wait "$HOST_PID"; HOST_PID=""
  grep -q "^device up on COM3; mode register E0 = 03$" "$TMP/host.out" &&
    grep -qE "^([0-9]+) measurements started, \1 completed$" "$TMP/host.out" || { cat "$TMP/host.out"; return 1; }
}
# The bring-up tools on the simulation library: the monitor measures on a
# port no one mapped and names the simulated board; the calibration comes
# up, finds the board resting +z up and times out waiting for +x up.
tools_drive_it() {
  local out rc=0 mon=("$NATIVE/bin/qxmon") lib=$NATIVE/sim/libqx5120.so
  [ "$1" = win ] && mon=(wine "$WIN/bin/qxmon.exe") lib=$WIN/sim/QX5120.dll
  out=$(cd "$TMP" && "${mon[@]}" --lib "$lib" --port COM3 --seconds 1 --rate 50 --status 0 2>&1 | tr -d '\r')
  grep -q "^device up on COM3 (the simulated board)$" <<<"$out" && [ "$(grep -c "status=01 data=1A 2B 3C 4D" <<<"$out")" -ge 5 ] ||
    { echo "$out"; return 1; }
  # The simulated board's notice is shown, but it is no error report.
  local shown counted
  shown=$(grep "  report: " <<<"$out" | grep -vc "report: QXCOM_Open : The simulated board is in use.")
  counted=$(sed -n 's/^stopped after .*, \([0-9]*\) error reports\{0,1\}$/\1/p' <<<"$out")
  grep -q "  report: QXCOM_Open : The simulated board is in use.$" <<<"$out" && [ "$shown" = "$counted" ] ||
    { echo "shown $shown, counted $counted: $out"; return 1; }
  (cd "$TMP" && "${mon[@]}" calibrate --lib "$lib" --port COM3 --auto --timeout 1 --out "$1-cal.ini") >"$TMP/cal.out" 2>&1 ||
    rc=$?
  out=$(tr -d '\r' <"$TMP/cal.out")
  [ "$rc" -eq 4 ] && grep -q "waiting for +x up" <<<"$out" && [ ! -e "$TMP/$1-cal.ini" ] || { echo "exit $rc: $out"; return 1; }
}
# A control client that sends commands and never reads the answers holds up
# no other client: it is cut off once its answers pile up.
control_not_held_up() {
  local kind=$1 file=$TMP/control-port-$1 port answer="" i
  rm -f "$file"
  local path=$file
  [ "$kind" = win ] && path=Z:$file
  QX_SIM_LISTEN=0 QX_SIM_LISTEN_FILE=$path host "$kind" --seconds 8 --rate 100 >/dev/null &
  HOST_PID=$!
  eventually test -s "$file" || { echo "no control port written"; return 1; }
  port=$(awk '{print $1}' "$file")
  exec 4<>"/dev/tcp/127.0.0.1/$port" || return 1
  # In a shell of its own: the write fails once the client is cut off.
  (for i in $(seq 1 20000); do printf 'help\n'; done >&4) 2>/dev/null
  sleep 1  # the answers to it fill its line meanwhile
  answer=$(sim_ask "$port" ping)
  exec 4>&-
  kill "$HOST_PID" 2>/dev/null; wait "$HOST_PID" 2>/dev/null; HOST_PID=""
  [ "$answer" = ok ] || { echo "ping answered '$answer' while another client did not read"; return 1; }
}
# reports KIND SETTINGS...: the demo host's error reports under the settings.
reports() {
  local kind=$1; shift
  if [ "$kind" = win ]; then
    (cd "$TMP" && env "$@" WINEDEBUG=-all,+debugstr wine "$WIN/sim/qxdemo.exe" --seconds 0 2>&1 | tr -d '\r')
  else
    (cd "$TMP" && env "$@" QX_DEBUG_OUTPUT=1 "$NATIVE/sim/qxdemo" --seconds 0 2>&1)
  fi
}
# A board hung up from the start: Init fails, and says first, as every Init
# does, that the board is simulated.
hangup_says_simulated() {
  local out
  out=$(reports "$1" QX_SIM_SETUP=hangup)
  grep -q "the device did not come up on COM3" <<<"$out" &&
    grep -q "QXCOM_Open : The simulated board is in use." <<<"$out" &&
    grep -q "QXCOM_Open : CreateFile (0x" <<<"$out" || { echo "$out"; return 1; }
}
# A port file asked for where a regular file cannot go (a folder; natively a
# FIFO too) is refused and left as it is, and Init fails saying so.
listen_file_left_alone() {
  local kind=$1 out p path
  rm -rf "$TMP/a-folder" "$TMP/a-fifo"
  mkdir "$TMP/a-folder" && touch "$TMP/a-folder/kept" || return 1
  local paths=("$TMP/a-folder")
  if [ "$kind" = native ]; then mkfifo "$TMP/a-fifo" && paths+=("$TMP/a-fifo") || return 1; fi
  for p in "${paths[@]}"; do
    path=$p
    [ "$kind" = win ] && path=Z:$p
    out=$(reports "$kind" QX_SIM_LISTEN=0 QX_SIM_LISTEN_FILE="$path")
    grep -q "the device did not come up on COM3" <<<"$out" &&
      grep -qF "QXCOM_Open : The simulated board did not start: QX_SIM_LISTEN_FILE: '$path' is not a regular file, and is left as it is" <<<"$out" ||
      { echo "$out"; return 1; }
  done
  [ -f "$TMP/a-folder/kept" ] || { echo "the folder was changed"; return 1; }
  [ "$kind" != native ] || [ -p "$TMP/a-fifo" ] || { echo "the FIFO was replaced"; return 1; }
}
# Two copies of the library in one process, one port file: the first keeps
# it, the second does not come up and says why.
two_copies_one_file() {
  local out
  mkdir -p "$TMP/copy1" "$TMP/copy2" && cp "$NATIVE/sim/libqx5120.so" "$TMP/copy1/" &&
    cp "$NATIVE/sim/libqx5120.so" "$TMP/copy2/" || return 1
  rm -f "$TMP/two-port"
  out=$(cd "$TMP" && QX_SIM_LISTEN=0 QX_SIM_LISTEN_FILE="$TMP/two-port" QX_DEBUG_OUTPUT=1 python3 -c '
import ctypes, sys
a = ctypes.CDLL(sys.argv[1]); b = ctypes.CDLL(sys.argv[2])
print("first", a.QXD_InitDevice(b"COM3")); sys.stdout.flush()
print("second", b.QXD_InitDevice(b"COM3")); sys.stdout.flush()
a.QXD_DeinitDevice()' "$TMP/copy1/libqx5120.so" "$TMP/copy2/libqx5120.so" 2>&1)
  grep -q "^first 1$" <<<"$out" && grep -q "^second 0$" <<<"$out" &&
    grep -q "QX_SIM_LISTEN_FILE: '$TMP/two-port' is written by another copy of the library in this process (port [0-9]*)" <<<"$out" &&
    [ "$(awk '{print $2}' "$TMP/two-port")" != "" ] || { echo "$out"; return 1; }
}
# With no setting, no control channel: nothing listens, no file is written.
no_channel() {
  rm -f "$TMP/nochannel"
  QX_SIM_LISTEN_FILE=$TMP/nochannel host "$1" --seconds 0 >/dev/null
  [ ! -e "$TMP/nochannel" ]
}

if [ "${3:-}" != windows ]; then
  check SimBuild.NativeHostComesUpOnCom3AndMeasures comes_up native
  check SimBuild.NativeSetupSettingShapesTheModelAtStart setup_shapes native
  check SimBuild.NativeRefusedSetupFailsInitWithTheReason bad_setup native
  check SimBuild.NativeTraceSaysTheBoardIsSimulated trace_says native
  check SimBuild.NativeControlChannelTurnsTheBoard control_moves native
  check SimBuild.NativeNoControlChannelWithoutTheSetting no_channel native
  check SimBuild.NativeMonitorAndCalibrationDriveTheSimulatedBoard tools_drive_it native
  check SimBuild.NativeControlClientThatDoesNotReadHoldsUpNoOther control_not_held_up native
  check SimBuild.NativeHungUpBoardStillSaysItIsSimulated hangup_says_simulated native
  check SimBuild.NativeListenFileOnlyWhereARegularFileMayGo listen_file_left_alone native
  check SimBuild.NativeSecondCopyInOneProcessKeepsOffTheListenFile two_copies_one_file
fi

# The release library holds none of the simulator.
so_clean() {
  local rel=$NATIVE/lib/libqx5120.so sim=$NATIVE/sim/libqx5120.so
  nm -C "$sim" | grep -q "BoardSim::" || { echo "the check cannot see the simulator in $sim"; return 1; }
  ! nm -C "$rel" | grep -q "BoardSim::\|qxsimnet::" && ! strings "$rel" | grep -q "simulated board\|QX_SIM_"
}
check Release.SharedLibraryHoldsNoSimulator so_clean

if [ -n "$WIN" ]; then
  wine_ready
  [ -e "$WINEPREFIX/dosdevices/com3" ] && { echo "COM3 is mapped in the prefix: the checks want it unmapped"; exit 1; }
  check SimBuild.WindowsHostComesUpOnCom3AndMeasures comes_up win
  check SimBuild.WindowsSetupSettingShapesTheModelAtStart setup_shapes win
  check SimBuild.WindowsRefusedSetupFailsInitWithTheReason bad_setup win
  check SimBuild.WindowsTraceSaysTheBoardIsSimulated trace_says win
  check SimBuild.WindowsControlChannelTurnsTheBoard control_moves win
  check SimBuild.WindowsNoControlChannelWithoutTheSetting no_channel win
  check SimBuild.WindowsMonitorAndCalibrationDriveTheSimulatedBoard tools_drive_it win
  check SimBuild.WindowsControlClientThatDoesNotReadHoldsUpNoOther control_not_held_up win
  check SimBuild.WindowsHungUpBoardStillSaysItIsSimulated hangup_says_simulated win
  check SimBuild.WindowsListenFileOnlyWhereARegularFileMayGo listen_file_left_alone win
  # The release DLL: the imports it always had, none of the simulator's
  # texts, and beside the same host it opens no control channel.
  dll_clean() {
    local rel sim
    rel=$(x86_64-w64-mingw32-objdump -p "$WIN/bin/QX5120.dll" | awk '/DLL Name:/{print toupper($3)}' | sort | tr '\n' ' ')
    sim=$(x86_64-w64-mingw32-objdump -p "$WIN/sim/QX5120.dll" | awk '/DLL Name:/{print toupper($3)}' | sort | tr '\n' ' ')
    [ "$rel" = "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL SHELL32.DLL SHLWAPI.DLL VERSION.DLL " ] ||
      { echo "release imports: $rel"; return 1; }
    [ "$sim" = "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL SHELL32.DLL SHLWAPI.DLL VERSION.DLL WS2_32.DLL " ] ||
      { echo "simulation imports: $sim"; return 1; }
    ! strings "$WIN/bin/QX5120.dll" | grep -q "simulated board\|QX_SIM_"
  }
  check Release.DllHoldsNoSimulator dll_clean
  release_no_channel() {
    local d=$TMP/release out
    mkdir -p "$d" && cp "$WIN/sim/qxdemo.exe" "$WIN/bin/QX5120.dll" "$d/" || return 1
    out=$(cd "$d" && QX_SIM_LISTEN=0 QX_SIM_LISTEN_FILE="Z:$d/port" wine ./qxdemo.exe --port COM3 --seconds 0 2>/dev/null | tr -d '\r')
    grep -q "the device did not come up on COM3" <<<"$out" && [ ! -e "$d/port" ] || { echo "$out"; return 1; }
  }
  check Release.DllBesideTheHostOpensNoControlChannel release_no_channel
fi

checks_summary
