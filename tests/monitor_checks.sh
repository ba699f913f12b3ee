#!/usr/bin/env bash
# Checks of the monitor (qxmon) and of the parameter-file tool's advice,
# against the simulated board over a pseudo-terminal, on both builds (the
# Windows monitor under Wine). binaries_check.sh sources this file and
# counts its checks with its own; alone it prints a GoogleTest-style summary:
#   tests/monitor_checks.sh WIN_BUILD NATIVE_BUILD
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  WIN=$(cd "$1" && pwd) NATIVE=$(cd "$2" && pwd)
  TMP=$(mktemp -d)
  cd "$(dirname "$0")" && HERE=$(pwd) && cd - >/dev/null
  trap 'rm -rf "$TMP"' EXIT
  export WINEPREFIX=${WINEPREFIX:-$WIN/../wine/prefix}
  . "$HERE/testenv.sh"  # check, qxsim_up, sim_ok
  # MC_ONLY=REGEX runs only the checks whose names it matches.
  CHECK_ONLY=${MC_ONLY:-${CHECK_ONLY:-}}
  MC_ALONE=1
fi
MC=$TMP/monitor
mkdir -p "$MC"
MC_FAKE=$NATIVE/lib/libfakemodem32.so
MC_SAVED_COM_DIR=${QX_COM_DIR-}

# ---- the simulated board: COM11 is the board and COM12 /dev/null, for the
# native library (QX_COM_DIR) and under Wine (dosdevices).
. "$(dirname "${BASH_SOURCE[0]}")/check_board.sh"
sim_start() { check_board_start "$MC" "$@"; }  # sim_start NAME [qxsim options]
sim_stop() { check_board_stop; }
ctl() { sim_ok "$SIM_CTL" "$1"; }  # ctl COMMAND: the board's answer; fails unless it starts with "ok"
# The commands the board received, one a line.
board_rx() { ctl rx | cut -c4- | xxd -r -p | tr '\r' '\n'; }

# ---- running the monitor: mon BUILD OUT [ARGS...] runs the build's monitor
# (native, or win under Wine) in the current folder; standard output goes
# to OUT, standard error to OUT.err (carriage returns taken out). Returns
# its exit code. mon_bg starts it in the background (MON_PID).
mon_cmd() {
  if [ "$1" = native ]; then echo "$NATIVE/bin/qxmon" --lib "$NATIVE/lib/libqx5120.so"
  else echo env LD_PRELOAD="$MC_FAKE" wine "$WIN/bin/qxmon.exe" --lib "$WIN/bin/QX5120.dll"; fi
}
mon_clean() { tr -d '\r' <"$1.raw" >"$1"; grep -v "wrong ELF class" "$1.err.raw" | tr -d '\r' >"$1.err"; }
mon() {
  local b=$1 out=$2 rc=0
  shift 2
  # shellcheck disable=SC2046
  timeout 120 $(mon_cmd "$b") "$@" >"$out.raw" 2>"$out.err.raw" </dev/null || rc=$?
  mon_clean "$out"
  return $rc
}
MON_PID=""
mon_bg() {
  local b=$1 out=$2
  shift 2
  # shellcheck disable=SC2046
  $(mon_cmd "$b") "$@" >"$out.raw" 2>"$out.err.raw" </dev/null &
  MON_PID=$!
}
mon_wait() {  # mon_wait OUT: the background monitor's exit code (killed after 120 s)
  local rc=0 i
  for i in $(seq 1 1200); do kill -0 "$MON_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$MON_PID" 2>/dev/null
  wait "$MON_PID" 2>/dev/null || rc=$?
  mon_clean "$1"
  return $rc
}
wait_for() {  # wait_for FILE PATTERN [SECONDS]: until a line of FILE matches
  local i
  for i in $(seq 1 $((${3:-20} * 10))); do
    tr -d '\r' <"$1" 2>/dev/null | grep -qE "$2" && return 0
    sleep 0.1
  done
  echo "no line matching '$2' in $1 within ${3:-20} s"
  return 1
}
show() { echo "--- $1"; cat "$1" "$1.err" 2>/dev/null | head -40; }
# Runs a check on both builds: Monitor.Native.NAME and Monitor.Win32.NAME.
both() {  # both NAME FUNCTION
  check "Monitor.Native.$1" "$2" native
  check "Monitor.Win32.$1" "$2" win
}
calibration() {  # the demo's calibration file in the current folder
  printf 'AO.x=0\nAO.y=0\nAO.z=0\nAS.x=64\nAS.y=64\nAS.z=64\n' >QX5120Prms.ini
}

# ---- every option is checked before anything starts: the library named
# does not exist, so a message about the option shows that it came first.
mc_bad_options() {
  local cases=(
    "--read ZZ|--read wants ADDR"
    "--read E0:0|COUNT is a decimal number from 1 to 256"
    "--read 10|no register there"
    "--write E1|--write wants ADDR=BYTE"
    "--write 62=01|only registers E0-E6 can be written"
    "--write E1=5A,1G|each BYTE is a hex byte"
    "--rate -5|--rate wants milliseconds"
    "--seconds abc|--seconds wants a whole number"
    "--poll x|--poll wants milliseconds"
    "--port COM0|a COM port is COM1 to COM128"
    "--port bogus|give COMn or a device path"
    "--bogus|unknown option '--bogus'"
  )
  local c args want out rc ok=0
  for c in "${cases[@]}"; do
    args=${c%%|*} want=${c#*|}
    rc=0
    # shellcheck disable=SC2086
    out=$("$NATIVE/bin/qxmon" --lib /nonexistent/libqx5120.so --port COM11 $args 2>&1) || rc=$?
    if [ "$rc" -ne 2 ] || ! grep -qF -- "$want" <<<"$out" || grep -q "cannot load" <<<"$out"; then
      echo "qxmon $args: exit $rc, wanted 2 and '$want':"; echo "$out"; ok=1
    fi
  done
  rc=0
  out=$("$NATIVE/bin/qxmon" --lib /nonexistent/libqx5120.so 2>&1) || rc=$?
  [ "$rc" -eq 2 ] && grep -q -- "--port is required" <<<"$out" || { echo "no --port: $out"; ok=1; }
  return $ok
}
check Monitor.Native.RefusesBadOptionsBeforeStarting mc_bad_options
mc_bad_options_win() {
  local out rc=0
  out=$(LD_PRELOAD=$MC_FAKE wine "$WIN/bin/qxmon.exe" --lib Z:\\nonexistent.dll --port COM11 --write E1=XY 2>&1 | tr -d '\r') || rc=$?
  grep -q "each BYTE is a hex byte" <<<"$out" && ! grep -q "cannot load" <<<"$out" || { echo "$out"; return 1; }
  out=$(LD_PRELOAD=$MC_FAKE wine "$WIN/bin/qxmon.exe" --port /dev/ttyUSB0 2>&1 | tr -d '\r')
  grep -q "the Windows monitor takes COM ports" <<<"$out" || { echo "$out"; return 1; }
}
check Monitor.Win32.RefusesBadOptionsBeforeStarting mc_bad_options_win

# ---- a frame lost while the board is silent for 0.3 s is counted and shown,
# "no data" is said meanwhile, and measuring goes on.
mc_lost_frame() {
  sim_start lost-$1 --model || return 1
  cd "$S/run" && calibration
  mon_bg "$1" out --port COM11 --rate 100 --seconds 6 --status 0
  wait_for out.raw '#3 ' 30 || { mon_wait out; show out; return 1; }
  ctl "silent 1" >/dev/null && sleep 0.3 && ctl "silent 0" >/dev/null
  mon_wait out || { show out; return 1; }
  grep -q "lost: no frame within 1000 ms" out &&
    grep -q "no data for 1 s" out &&
    grep -qE "^stopped after .* [1-9][0-9]* lost" out &&
    [ "$(sed -n '/lost: no frame/,$p' out | grep -c 'status=01 data=')" -ge 5 ] || { show out; return 1; }
}
both LostFrameIsCountedAndMeasuringGoesOn mc_lost_frame

# ---- the board hangs up and comes back: seen, shown, brought up again.
mc_reconnect() {
  sim_start reconnect-$1 --model || return 1
  cd "$S/run" && calibration
  mon_bg "$1" out --port COM11 --rate 100 --seconds 8 --status 0
  wait_for out.raw '#3 ' 30 || { mon_wait out; show out; return 1; }
  ctl hangup >/dev/null && sleep 1 && ctl restore >/dev/null
  mon_wait out || { show out; return 1; }
  grep -q "^ *[0-9.]*  line lost on COM11" out &&
    grep -q "reconnected on COM11" out &&
    grep -qE "^stopped after .*, 1 reconnect," out &&
    [ "$(sed -n '/reconnected on/,$p' out | grep -c 'status=01 data=')" -ge 3 ] || { show out; return 1; }
}
both ReconnectsAfterTheBoardComesBack mc_reconnect

# ---- register transfers among frames the board sends unasked: the right
# values, no refused poll, and with nothing else to do the monitor exits.
mc_transfers() {
  sim_start periodic-$1 --periodic 20 || return 1
  cd "$S/run" && calibration
  mon "$1" out --port COM11 --rate 0 --read E0 --write E1=5A --read E1 || { show out; return 1; }
  grep -qx "read E0: 03" out && grep -qx "wrote 1 byte(s) at E1" out && grep -qx "read E1: 5A" out &&
    ! grep -q "Another thread" out out.err && [ "$(ctl 'getreg E1')" = "ok 5A" ] || { show out; return 1; }
}
both TransfersAmongUnaskedFramesKeepTheirValues mc_transfers

# ---- a transfer that drew a report is a failure, never data.
mc_failed_transfer() {
  sim_start silent-$1 --silent || return 1
  cd "$S/run" && calibration
  local rc=0
  mon "$1" out --port COM11 --rate 0 --read E0 --write E1=5A || rc=$?
  [ "$rc" -eq 1 ] && grep -qx "read E0: failed: QXDB::Send : Can't get ack." out &&
    grep -qx "write E1=5A: failed: QXDB::Send : Can't get ack." out && ! grep -q "read E0: FF" out &&
    grep -q "2 register transfer(s) failed" out.err || { echo "exit $rc"; show out; return 1; }
}
both FailedTransferIsShownAsFailed mc_failed_transfer

# ---- one reading per line: no acceleration poll on the line, and the
# m/s^2 values are the same reading's counts under the file's calibration.
mc_one_reading() {
  sim_start reading-$1 --model || return 1
  cd "$S/run"
  printf 'AO.x=1\nAO.y=-2\nAO.z=3\nAS.x=64\nAS.y=32\nAS.z=16\n' >QX5120Prms.ini
  mon "$1" out --port COM11 --rate 50 --seconds 2 --csv rec.csv --status 0 || { show out; return 1; }
  local bad
  bad=$(board_rx | grep -v -x -e "03" -e "1100" -e "")
  [ -z "$bad" ] || { echo "the board got more than starts: $bad"; return 1; }
  [ "$(grep -c ',frame,' rec.csv)" -ge 10 ] || { cat rec.csv; return 1; }
  awk -F, 'NR > 1 && $14 == "frame" {
      split("1 -2 3", o, " "); split("64 32 16", s, " ")
      for (i = 1; i <= 3; ++i) { want = ($(7 + i) - o[i]) * 9.80665 / s[i]; d = $(10 + i) - want
        if (d > 0.0001 || d < -0.0001) { print "row " NR ": axis " i " " $(10 + i) " != " want; bad = 1 } }
    } END { exit bad }' rec.csv
}
both OneReadingPerLineAndNoExtraPolls mc_one_reading

# ---- the recording: on disk row by row while the monitor runs (and after a
# kill), with a wall-clock column; a file that cannot be written fails at
# once; "-" is standard output with nothing else in it.
mc_recording() {
  sim_start rec-$1 --model || return 1
  cd "$S/run" && calibration
  mon_bg "$1" out --port COM11 --rate 20 --csv rec.csv
  local i rows=0
  for i in $(seq 1 300); do
    rows=$(grep -c ',frame,' rec.csv 2>/dev/null)
    [ "${rows:-0}" -ge 10 ] && break
    sleep 0.1
  done
  { kill -9 "$MON_PID"; mon_wait out; } 2>/dev/null
  [ "${rows:-0}" -ge 10 ] || { echo "only ${rows:-0} rows while running"; show out; return 1; }
  head -1 rec.csv | grep -qx "t,time,status,d1,d2,d3,d4,ax,ay,az,ax_ms2,ay_ms2,az_ms2,kind,reply_ms,event" || { head -2 rec.csv; return 1; }
  local stamps
  stamps=$(tail -n +2 rec.csv | cut -d, -f2)
  [ -n "$stamps" ] && ! grep -vqE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}$' <<<"$stamps" ||
    { echo "not ISO 8601 with milliseconds:"; head -3 rec.csv; return 1; }
  # A monitor killed in the middle of a command leaves part of it in the
  # board's line buffer, which spoils the next command: a fresh board.
  sim_start rec2-$1 --model || return 1
  ctl rxclear >/dev/null
  local rc=0
  mon "$1" out2 --port COM11 --csv /nonexistent/dir/x.csv || rc=$?
  [ "$rc" -eq 1 ] && grep -q "cannot write the recording /nonexistent/dir/x.csv" out2.err &&
    ! grep -q "device up" out2 && [ "$(ctl rx)" = "ok" ] || { echo "exit $rc"; show out2; return 1; }
  mon "$1" out3 --port COM11 --rate 20 --seconds 1 --csv - || { show out3; return 1; }
  head -1 out3 | grep -q "^t,time," && [ "$(grep -cvE '^(t,time,|[0-9]+\.[0-9]{4},)' out3)" -eq 0 ] &&
    [ "$(grep -c ',frame,' out3)" -ge 5 ] && grep -q "device up" out3.err || { show out3; return 1; }
}
both RecordingIsOnDiskAsItComes mc_recording

# ---- Ctrl-C: the device is brought down, the closing line is shown and
# every row is in the file.
mc_interrupt() {
  sim_start int-$1 --model || return 1
  cd "$S/run" && calibration
  mon_bg "$1" out --port COM11 --rate 20 --csv rec.csv
  wait_for out.raw '#5 ' 30 || { mon_wait out; show out; return 1; }
  kill -INT "$MON_PID"
  mon_wait out || { show out; return 1; }
  local n
  n=$(sed -n 's/^recorded \([0-9]*\) rows to rec.csv$/\1/p' out)
  grep -q "^stopped after" out && [ -n "$n" ] && [ "$((n + 1))" -eq "$(wc -l <rec.csv)" ] || { show out; return 1; }
}
both CtrlCStopsCleanly mc_interrupt

# ---- every report is counted, on both builds: here the missing parameter
# file's one.
mc_reports() {
  sim_start reports-$1 || return 1
  cd "$S/run"
  mon "$1" out --port COM11 --rate 50 --seconds 1 || { show out; return 1; }
  [ "$(grep -c "report: EncFRead::Open (0x2)" out)" -eq 1 ] && grep -qE "^stopped after .*, 1 error report$" out ||
    { show out; return 1; }
}
both CountsTheReportsItShows mc_reports

# ---- ports as users type them; a device path goes through a private
# folder of links that is removed again.
mc_port_names() {
  sim_start names-$1 --model || return 1
  cd "$S/run" && calibration
  local names=("com11" '\\.\COM11') n
  [ "$1" = native ] && names+=("$S/board" "$(readlink -f "$S/board")")
  mkdir -p "$S/tmp"
  for n in "${names[@]}"; do
    TMPDIR=$S/tmp mon "$1" out --port "$n" --rate 50 --seconds 1 --status 0 || { echo "--port $n"; show out; return 1; }
    grep -q "^device up on" out && grep -q "status=01 data=" out || { echo "--port $n"; show out; return 1; }
  done
  [ -z "$(ls "$S/tmp" | grep qxmon)" ] || { echo "left behind: $(ls "$S/tmp")"; return 1; }
}
both AcceptsPortsAsUsersTypeThem mc_port_names

# ---- a port that cannot be opened: one line that names the device and
# what to do.
mc_port_errors() {
  sim_start errors --model || return 1
  cd "$S/run" && calibration
  local cases=(
    "/dev/ttyUSB97|no such device /dev/ttyUSB97"
    "COM9|COM9 is $S/dev/com9 (QX_COM_DIR is set"
    "COM12|COM12 ($S/dev/com12 -> /dev/null) is not a serial port"
  ) c rc
  for c in "${cases[@]}"; do
    rc=0
    mon native out --port "${c%%|*}" --seconds 1 || rc=$?
    [ "$rc" -eq 1 ] && grep -qF "qxmon: ${c#*|}" out.err && [ "$(wc -l <out.err)" -eq 1 ] ||
      { echo "--port ${c%%|*}: exit $rc"; show out; return 1; }
  done
  rc=0
  QX_COM_DIR="" mon native out --port COM120 --seconds 1 || rc=$?
  [ "$rc" -eq 1 ] && grep -q "COM120 is /dev/ttyS119 (port n is /dev/ttyS<n-1> unless QX_COM_DIR" out.err ||
    { show out; return 1; }
  # Busy: a second monitor on the port names the first.
  mon_bg native first --port COM11 --rate 50 --seconds 10 --status 0
  wait_for first.raw '#2 ' 30 || { mon_wait first; show first; return 1; }
  rc=0
  mon native out --port "$S/board" --seconds 1 || rc=$?
  kill -INT "$MON_PID"; mon_wait first
  [ "$rc" -eq 1 ] && grep -qE "is in use: held by pid $MON_PID \(qxmon\)" out.err || { echo "exit $rc"; show out; return 1; }
  # Permission: as a user outside the device's group.
  local nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    chmod 755 "$TMP" "$MC" "$S" "$S/run" "$S/dev"
    if "${nobody[@]}" "$NATIVE/bin/qxmon" --help >/dev/null 2>&1; then
      rc=0
      out=$("${nobody[@]}" "$NATIVE/bin/qxmon" --lib "$NATIVE/lib/libqx5120.so" --port COM11 --seconds 1 2>&1) || rc=$?
      [ "$rc" -eq 1 ] && grep -qF "qxmon: permission denied on COM11 ($S/dev/com11 -> $S/board -> /dev/pts/" <<<"$out" ||
        { echo "exit $rc: $out"; return 1; }
    fi
  fi
  return 0
}
check Monitor.Native.PortErrorsNameTheDeviceAndTheFix mc_port_errors
mc_port_errors_win() {
  sim_start errors-win --model || return 1
  cd "$S/run" && calibration
  local rc=0
  mon win out --port COM9 --seconds 1 || rc=$?
  [ "$rc" -eq 1 ] && grep -q "qxmon: COM9 does not exist: under Wine it is the link $WINEPREFIX/dosdevices/com9" out.err ||
    { echo "exit $rc"; show out; return 1; }
  rc=0
  mon win out --port COM12 --seconds 1 || rc=$?
  [ "$rc" -eq 1 ] && grep -q "qxmon: COM12 is not a serial port" out.err || { echo "exit $rc"; show out; return 1; }
}
check Monitor.Win32.PortErrorsNameTheDeviceAndTheFix mc_port_errors_win

mc_list_ports() {
  sim_start list-$1 || return 1
  cd "$S/run"
  mon "$1" out --list-ports || { show out; return 1; }
  if [ "$1" = native ]; then
    grep -qF "COM11   $S/dev/com11 -> $S/board -> /dev/pts/" out && grep -q "(pseudo-terminal)" out &&
      grep -qF "COM12   $S/dev/com12 -> /dev/null (not a serial device)" out && grep -q "^Serial devices present:" out ||
      { show out; return 1; }
  else
    grep -qF "COM11   $WINEPREFIX/dosdevices/com11" out &&
      grep -qF "(Wine's SetupAPI lists no serial port devices, so there is no description or USB VID:PID to show" out ||
      { show out; return 1; }
  fi
}
both ListsThePortsAndWhereTheyPoint mc_list_ports

# ---- the parameter file the library will read: its full path, and what
# it holds.
mc_param_file() {
  sim_start params-$1 || return 1
  local full
  full_path() {  # the monitor's way of naming the folder's file
    if [ "$1" = native ]; then echo "$PWD/QX5120Prms.ini"; else echo "Z:${PWD//\//\\}\\QX5120Prms.ini"; fi
  }
  local cases=(none missing encrypted utf8) c
  for c in "${cases[@]}"; do
    mkdir -p "$S/$c" && cd "$S/$c" || return 1
    case $c in
      missing) printf 'AO.x=0\nAO.y=0\nAO.z=0\nAS.x=64\nAS.y=64\n' >QX5120Prms.ini ;;
      encrypted) calibration; "$NATIVE/bin/qxparams" encrypt QX5120Prms.ini enc.ini >/dev/null && mv enc.ini QX5120Prms.ini ;;
      utf8) printf 'AO.x=0\nAO.y=0\n// r\xc3\xa9glage\nAO.z=0\nAS.x=64\nAS.y=64\nAS.z=64\n' >QX5120Prms.ini ;;
    esac
    mon "$1" out --port COM11 --rate 0 --read E0 || { show out; return 1; }
    full=$(full_path "$1")
    local want
    case $c in
      none) want="parameter file $full: not found, so every m/s^2 value reads 0.000" ;;
      missing) want="parameter file $full: plain text, missing AS.z" ;;
      encrypted) want="parameter file $full: encrypted, all six calibration keys present" ;;
      utf8) want="parameter file $full: read as encrypted: it looks like plain text, but its byte 0xC3 at line 3, column 5" ;;
    esac
    grep -qF "$want" out || { echo "wanted: $want"; show out; return 1; }
  done
}
both ShowsTheParameterFileItWillRead mc_param_file

mc_paramtool() {
  cd "$MC" || return 1
  printf 'AO.x=0\nAO.y=0\n// r\xc3\xa9glage\nAO.z=0\nAS.x=64\nAS.y=64\nAS.z=64\n' >utf8.ini
  local out rc=0
  out=$("$NATIVE/bin/qxparams" check utf8.ini 2>&1) || rc=$?
  [ "$rc" -eq 1 ] && grep -q "utf8.ini is read as encrypted: .* byte 0xC3 at line 3, column 5 (offset 18) is 0x80 or more" <<<"$out" ||
    { echo "exit $rc: $out"; return 1; }
  local p
  for p in a abc; do
    rc=0
    out=$(QX_PARAM_PASSPHRASE=$p "$NATIVE/bin/qxparams" check utf8.ini 2>&1) || rc=$?
    [ "$rc" -eq 2 ] && grep -q "QX_PARAM_PASSPHRASE is ${#p} byte(s) long; a pass phrase has at least 4 bytes" <<<"$out" ||
      { echo "qxparams, '$p': exit $rc: $out"; return 1; }
    rc=0
    out=$(QX_PARAM_PASSPHRASE=$p "$NATIVE/bin/qxmon" --port COM11 2>&1) || rc=$?
    [ "$rc" -eq 2 ] && grep -q "QX_PARAM_PASSPHRASE is ${#p} byte(s) long" <<<"$out" || { echo "qxmon, '$p': exit $rc: $out"; return 1; }
  done
}
check ParamTool.ExplainsTextReadAsEncryptedAndShortPassPhrases mc_paramtool

# ---- a board that does not answer as it should: the monitor names what
# the line trace shows, and points at power and wiring only for a board
# that sends nothing at all.
mc_names_fault() {
  local cases=(
    "crlf 1|line: the board ends its lines with CR LF: |(RX 0A24"
    "double 0|the board answers twice: |came a second time (RX 243033)"
    "noise 6|line: bytes came that are not the protocol's: |check that the board sends at 115200 8N1"
    "silent 1|did not answer the reset (QXDB::Send : Can't get ack.): nothing came back from the board: |powered and wired"
    "reply_delay 1500|did not answer the reset (QXDB::Send : Can't get ack.): the board is slow, not silent: it answered the reset after about 1.5|past the library's 1 s time-out"
    "reply_delay 500|line: the board answers slowly: |(about 0.5"
  ) c knob want also
  for c in "${cases[@]}"; do
    IFS='|' read -r knob want also <<<"$c"
    sim_start fault-$1 || return 1
    cd "$S/run" && calibration
    ctl "$knob" >/dev/null || return 1
    mon "$1" out --port COM11 --rate 100 --seconds 3 --status 0
    cat out out.err >all
    grep -qF -- "$want" all && grep -qF -- "$also" all || { echo "$knob: no '$want' with '$also'"; show out; return 1; }
    [ "$knob" = "silent 1" ] || ! grep -q "powered and wired" all || { echo "$knob: wiring advice"; show out; return 1; }
  done
}
both NamesTheFaultTheLineShows mc_names_fault

# ---- a slow board's transfers fail, and the monitor says it is slow, not
# unwired; on a silent board each overdue measurement is late once.
mc_slow_board() {
  sim_start slow-$1 || return 1
  cd "$S/run" && calibration
  ctl "reply_delay 1500" >/dev/null || return 1
  local rc=0
  mon "$1" out --port COM11 --rate 0 --read E0 --read E1 || rc=$?
  cat out out.err >all
  [ "$rc" -eq 1 ] && grep -qx "read E0: failed: QXDB::Send : Can't get ack." out &&
    grep -qF "the board is slow, not silent: it answered the reset after about 1.5" all &&
    ! grep -q "powered and wired" all || { echo "exit $rc"; show out; return 1; }
  sim_start silent-late-$1 --silent || return 1
  cd "$S/run" && calibration
  mon "$1" out --port COM11 --rate 100 --seconds 4 --status 0
  local lost late
  read -r lost late < <(sed -n 's/^stopped after .* completed, \([0-9]*\) lost, \([0-9]*\) late,.*/\1 \2/p' out)
  [ -n "$lost" ] && [ "$lost" -ge 1 ] && [ "$late" -le $((lost + 1)) ] || { echo "lost $lost, late $late"; show out; return 1; }
}
both SlowBoardIsNamedSlowAndLateIsCountedOncePerMeasurement mc_slow_board

# ---- noise is named at the first line passed over, not at the end of the
# run; options take their values after "=" too.
mc_noise_at_once() {
  sim_start noise-$1 || return 1
  cd "$S/run" && calibration
  ctl "noise 6" >/dev/null || return 1
  mon_bg "$1" out --port=COM11 --rate=100 --status=0
  wait_for out.raw "line: bytes came that are not the protocol's: " 5 || { kill -INT "$MON_PID"; mon_wait out; show out; return 1; }
  kill -INT "$MON_PID"
  mon_wait out || { show out; return 1; }
  [ "$(grep -c "line: bytes came that are not the protocol's" out)" -eq 1 ] && grep -q "status=01 data=" out || { show out; return 1; }
}
both NoiseIsNamedAtOnceAndOptionsTakeEquals mc_noise_at_once

# ---- --csv naming a device or a FIFO is refused before anything is
# opened: the recording's header would go down the serial line.
mc_csv_device() {
  sim_start csvdev-$1 || return 1
  cd "$S/run" && ctl rxclear >/dev/null
  local targets rc t
  if [ "$1" = native ]; then mkfifo rec.fifo; targets=("$S/dev/com11|a character device" "rec.fifo|a FIFO")
  else targets=("COM11|the device name COM11" "nul.csv|the device name nul"); fi
  for t in "${targets[@]}"; do
    rc=0
    mon "$1" out --port COM11 --seconds 1 --csv "${t%%|*}" || rc=$?
    [ "$rc" -eq 2 ] && [ "$(wc -l <out.err)" -eq 1 ] && grep -qF -- "--csv ${t%%|*} is ${t#*|}, not a file" out.err &&
      ! grep -q "device up" out || { echo "$t: exit $rc"; show out; return 1; }
  done
  [ "$(ctl rx)" = "ok" ] || { echo "the board got: $(ctl rx)"; return 1; }
}
both RecordingIntoADeviceIsRefused mc_csv_device

# ---- a read that the library serves itself, without the board, says so;
# frames that come during a run of transfers only are counted.
mc_transfer_hints() {
  sim_start hint-$1 || return 1
  cd "$S/run" && calibration
  ctl "frame_before_reply 1" >/dev/null || return 1
  mon "$1" out --port COM11 --rate 0 --read 62 --read E1 --read E2 --read E3 || { show out; return 1; }
  grep -qx "read 62: 00  (nothing was sent to the board: 62-68 are read from the board in mode 2 only (write E0=02 first); in mode 3 the library gives 00 without asking it)" out &&
    ! grep -q "read E1: .*nothing was sent" out &&
    grep -qE "^stopped after .*, ([3-9]|[1-9][0-9]+) unasked frames," out || { show out; return 1; }
}
both ReadsServedWithoutTheBoardSaySoAndTransferRunsCountFrames mc_transfer_hints

# ---- the line's events are rows of the recording, the pause between
# attempts stops at 2 s, and a lost measurement's wall-clock time is that
# of its t.
mc_recorded_events() {
  sim_start events-$1 --model || return 1
  cd "$S/run" && calibration
  mon_bg "$1" out --port COM11 --rate 100 --seconds 14 --status 0 --csv rec.csv
  wait_for out.raw '#3 ' 30 || { mon_wait out; show out; return 1; }
  ctl "silent 1" >/dev/null && sleep 1.5 && ctl "silent 0" >/dev/null
  wait_for out.raw 'status=01' 10 && sleep 0.5 || { mon_wait out; show out; return 1; }
  ctl hangup >/dev/null && sleep 5 && ctl restore >/dev/null
  mon_wait out || { show out; return 1; }
  grep -q ',event,,"line lost: ' rec.csv && grep -q ',event,,"reconnected after ' rec.csv || { cat rec.csv | grep -v ',frame,'; show out; return 1; }
  ! grep -oE "next attempt in [0-9.]+ s" out | awk '$4 > 2.0 { bad = 1 } END { exit !bad }' || { show out; return 1; }
  grep -q "next attempt in 2.0 s" out || { show out; return 1; }
  # t and time advance alike from the first row to every lost one.
  awk -F, 'function secs(s) { split(substr(s, 12, 12), p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    NR == 2 { t0 = $1; w0 = secs($2) }
    NR > 2 && $14 == "lost" { n++; d = (secs($2) - w0) - ($1 - t0); if (d > 0.1 || d < -0.1) { print "row " NR ": " d " s apart"; bad = 1 } }
    END { exit bad || !n }' rec.csv || { grep -v ',frame,' rec.csv; return 1; }
}
both LineEventsAreRecordedAndTheRetryPauseStopsAt2s mc_recorded_events

# ---- --trace: the library writes the line to the file; a file that cannot
# be written fails at once.
mc_trace() {
  sim_start trace-$1 || return 1
  cd "$S/run" && calibration
  mon "$1" out --port COM11 --rate 50 --seconds 1 --trace line.txt || { show out; return 1; }
  grep -q 'TX 313130300D  "1100\\r"' line.txt && grep -q ' RX .*frame' line.txt &&
    grep -q 'RX 243033  "$03"  reply to 03' line.txt || { show out; head line.txt; return 1; }
  # Each received line ends with its kind, for the tools (the DLL writes
  # CR LF line ends).
  tr -d '\r' <line.txt >line.lf
  grep -qxE ' *[0-9]+ RX 243033  "\$03"  reply to 03  \[reply\]' line.lf &&
    grep -qE ' RX 2431[0-9A-F]+  "\$11[0-9A-F]+"  frame  \[frame\]$' line.lf || { head line.txt; return 1; }
  # A board that does not answer: the trace says so.
  ctl "silent 1" >/dev/null
  local rc=0
  mon "$1" out3 --port COM11 --rate 0 --read E1 --trace line3.txt || rc=$?
  ctl "silent 0" >/dev/null
  [ "$rc" -eq 1 ] && grep -q -- '-- no reply to 03 within 1000 ms' line3.txt || { echo "exit $rc"; show out3; head line3.txt; return 1; }
  rc=0
  mon "$1" out2 --port COM11 --trace /nonexistent/dir/line.txt || rc=$?
  [ "$rc" -eq 1 ] && grep -q "cannot write the line trace /nonexistent/dir/line.txt" out2.err && ! grep -q "device up" out2 ||
    { echo "exit $rc"; show out2; return 1; }
}
both TraceFileGetsTheLine mc_trace

# ---- the Windows monitor against a device, in one command.
mc_wine_wrapper() {
  sim_start wrapper --model || return 1
  cd "$S/run" && calibration
  local out rc=0
  out=$(QXMON_EXE=$WIN/bin/qxmon.exe QX_FAKEMODEM=$MC_FAKE QXMON_COM=13 timeout 120 \
    "$HERE/../tools/monitor/qxmon-wine.sh" "$S/board" --rate 50 --seconds 1 --status 0 2>&1 | tr -d '\r') || rc=$?
  rm -f "$WINEPREFIX/dosdevices/com13"
  [ "$rc" -eq 0 ] && grep -q "qxmon-wine: COM13 is $S/board" <<<"$out" && grep -q "preloading $MC_FAKE" <<<"$out" &&
    grep -q "status=01 data=" <<<"$out" || { echo "exit $rc: $out"; return 1; }
}
check Monitor.Win32.WrapperRunsTheWindowsMonitorOnADevice mc_wine_wrapper

# ---- under the wrapper a hang-up is named as one, and the Wine server's
# object table (which it prints on the SIGHUP the hang-up sends it) goes to
# the log file named, not to the terminal; standard error keeps its place
# among the lines of standard output. Ends the Wine server of the prefix, so
# that the wrapper starts its own: it comes last.
mc_wine_hangup() {
  sim_start hangup --model || return 1
  cd "$S/run" && calibration
  wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1
  local wrap=(env QXMON_EXE="$WIN/bin/qxmon.exe" QX_FAKEMODEM="$MC_FAKE" QXMON_COM=13 QXMON_WINE_LOG="$S/wineserver.log"
    "$HERE/../tools/monitor/qxmon-wine.sh" "$S/board")
  : >out.err.raw
  "${wrap[@]}" --rate 100 --seconds 8 --status 0 >out.raw 2>&1 </dev/null &
  MON_PID=$!
  wait_for out.raw 'status=01 data=' 30 || { mon_wait out; show out; return 1; }
  ctl hangup >/dev/null && sleep 1 && ctl restore >/dev/null
  mon_wait out
  tr -d '\r' <out.raw >out
  local ok=0
  grep -qF "the line was lost (hung up); the library reports: QXDB::ThreadProc : EventMask is empty" out &&
    grep -q "reconnected on COM13" out && grep -qF "the Wine server's own output goes to $S/wineserver.log" out &&
    [ "$(wc -l <out)" -lt 300 ] && ! grep -q "Fd unix_fd=\|wrong ELF class" out &&
    grep -q "Fd unix_fd=" "$S/wineserver.log" || { echo "$(wc -l <out) lines"; head -60 out; ok=1; }
  # A silent board: the complaint on standard error comes before the
  # closing line on standard output, in a file as in a pipe.
  if [ $ok = 0 ]; then
    ctl "silent 1" >/dev/null
    "${wrap[@]}" --rate 100 --seconds 2 --status 0 >out2 2>&1 </dev/null
    "${wrap[@]}" --rate 100 --seconds 2 --status 0 2>&1 </dev/null | cat >out3
    local f
    for f in out2 out3; do
      awk '/did not answer the reset/ { r = NR } /^stopped after/ { s = NR } END { exit !(r && s && r < s) }' "$f" ||
        { echo "$f: out of order"; cat "$f"; ok=1; }
    done
  fi
  rm -f "$WINEPREFIX/dosdevices/com13"
  wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1
  return $ok
}
check Monitor.Win32.WrapperNamesAHangUpAndKeepsTheWineServerOutOfTheTerminal mc_wine_hangup

sim_stop
rm -f "$WINEPREFIX/dosdevices/com11" "$WINEPREFIX/dosdevices/com12"
cd "$MC/.." || true
if [ -n "$MC_SAVED_COM_DIR" ]; then export QX_COM_DIR=$MC_SAVED_COM_DIR; else unset QX_COM_DIR; fi
if [ -n "${MC_ALONE:-}" ]; then checks_summary; fi
