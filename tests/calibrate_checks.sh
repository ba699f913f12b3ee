#!/usr/bin/env bash
# Checks of the accelerometer calibration (qxmon calibrate) against the
# simulated board with known bias and scale, on both builds (the Windows
# monitor under Wine), driven over the board's control port and the
# monitor's standard input. Prints a GoogleTest-style summary:
#   tests/calibrate_checks.sh WIN_BUILD NATIVE_BUILD
WIN=$(cd "$1" && pwd) NATIVE=$(cd "$2" && pwd)
TMP=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$WIN/../wine/prefix}
FAKE=$NATIVE/lib/libfakemodem32.so
. "$(dirname "${BASH_SOURCE[0]}")/testenv.sh"  # check, qxsim_up, sim_ask
# CAL_ONLY=REGEX runs only the checks whose names it matches.
CHECK_ONLY=${CAL_ONLY:-${CHECK_ONLY:-}}
both() {  # both NAME FUNCTION: Calibrate.Native.NAME and Calibrate.Win32.NAME
  check "Calibrate.Native.$1" "$2" native
  check "Calibrate.Win32.$1" "$2" win
}

# ---- the simulated board (tests/check_board.sh), and what a check leaves
# running when it ends.
SIM_PID="" SIM_CTL="" S="" MON_PID="" IN_FD=""
cleanup() {
  [ -n "$MON_PID" ] && kill -9 "$MON_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$(dirname "${BASH_SOURCE[0]}")/check_board.sh"
# sim_start NAME [qxsim options]: a board with the model's accelerometer; the
# checks run in its run folder.
sim_start() { check_board_start "$TMP" "$1" --model "${@:2}" && cd "$S/run"; }
sim_stop() { check_board_stop; }
ctl() {  # ctl COMMAND: fails unless the board answers "ok"
  local a
  a=$(sim_ok "$SIM_CTL" "$1") || { echo "board: $1: $a"; return 1; }
}
# The bytes the board received: a round trip on the control line, so it
# also proves the board has taken in everything sent before.
board_rx() {
  local a
  a=$(sim_ask "$SIM_CTL" rx)
  printf '%s' "${a#ok}" | tr -d ' '
}

# ---- the monitor: cal_bg BUILD [ARGS...] starts "qxmon calibrate" in the
# current folder in the background, its standard input a pipe written by
# press; out (and out.err) take its output, carriage returns removed.
cal_cmd() {
  if [ "$1" = native ]; then echo "$NATIVE/bin/qxmon" calibrate --lib "$NATIVE/lib/libqx5120.so"
  else echo env LD_PRELOAD="$FAKE" wine "$WIN/bin/qxmon.exe" calibrate --lib "$WIN/bin/QX5120.dll"; fi
}
cal_bg() {
  local b=$1
  shift
  rm -f in; mkfifo in
  # shellcheck disable=SC2046
  $(cal_cmd "$b") --port COM11 "$@" <in >out.raw 2>out.err.raw &
  MON_PID=$!
  exec {IN_FD}>in
}
press() { echo >&"$IN_FD"; }
# cal_wait: the monitor's exit code once it has ended (killed after 120 s).
cal_wait() {
  local rc=0
  for _ in $(seq 1 1200); do kill -0 "$MON_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$MON_PID" 2>/dev/null
  wait "$MON_PID" 2>/dev/null || rc=$?
  MON_PID=""
  exec {IN_FD}>&-
  tidy
  return $rc
}
tidy() { tr -d '\r' <out.raw >out; grep -v "wrong ELF class" out.err.raw | tr -d '\r' >out.err; }
# cal BUILD [ARGS...]: runs it to the end with no input; its exit code.
cal() {
  local b=$1 rc=0
  shift
  # shellcheck disable=SC2046
  timeout 120 $(cal_cmd "$b") "$@" </dev/null >out.raw 2>out.err.raw || rc=$?
  tidy
  return $rc
}
# seen N PATTERN: waits (up to 30 s) until out.raw holds N lines matching.
seen() {
  local i
  for i in $(seq 1 300); do
    [ "$(tr -d '\r' <out.raw | grep -cE -- "$2")" -ge "$1" ] && return 0
    kill -0 "$MON_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "no line $1 matching '$2'"
  return 1
}
# The full path of a file in the run folder as the build names it (under
# Wine, the drive Z: path).
at() {
  if [ "$1" = native ]; then echo "$S/run/$2"; else printf 'Z:%s' "$(tr / '\\' <<<"$S/run/$2")"; fi
}
show() { echo "--- out"; cat out; echo "--- out.err"; cat out.err; }

# A parameter file with lines the library reads in ways that matter: a
# comment, a key with a space before its '=', a text value for AO.y (not an
# integer), a second AS.x line that the library passes over, and a section
# header; Windows line ends.
old_file() {
  printf '%s\r\n' '// board 7, calibrated in the lab' '[accel]' 'AO.x =9' 'AO.y=$12' 'AS.x=40' 'AO.z=-2' \
    'Name=$board seven' 'AS.x=41' 'Gain=&1.5' >QX5120Prms.ini
}
# What old_file becomes with AO=(3,-4,5) AS=(50,55,60).
new_file() {
  printf '%s\r\n' '// board 7, calibrated in the lab' '[accel]' 'AO.x =9' 'AO.y=$12' 'AS.x=50' 'AO.z=5' \
    'Name=$board seven' 'AS.x=41' 'Gain=&1.5' 'AO.x=3' 'AO.y=-4' 'AS.y=55' 'AS.z=60'
}
BOARD=(--accel-bias 3,-4,5 --accel-scale 50,55,60 --accel-noise 1 --orient +z)
ORDER=(+x -x +y -y +z -z)

# With --auto: the board turned to each step's position once it is asked for.
turn_through_six() {
  local k
  for k in 1 2 3 4 5 6; do
    seen 1 "^step $k of 6: " || { cal_wait; show; return 1; }
    ctl "orient ${ORDER[$((k - 1))]}" || return 1
  done
}

# The magnitude the verify line reports is 9.80665 within 0.2 m/s^2.
verified() {
  local mag
  mag=$(sed -n 's/^verify: the library reads .* magnitude \([0-9.]*\) m\/s^2.*/\1/p' out)
  [ -n "$mag" ] && awk -v m="$mag" 'BEGIN { d = m - 9.80665; exit !(d < 0.2 && d > -0.2) }' ||
    { echo "verify magnitude '$mag'"; return 1; }
}

# ---- a whole calibration with --auto: the six positions are taken as the
# board is turned; the file holds the board's bias and scale exactly, with
# every other line kept; the old file is the backup; the library reads the
# new file and gives 1 g at rest.
cal_auto() {
  sim_start auto-$1 "${BOARD[@]}" || return 1
  old_file
  cp QX5120Prms.ini before
  cal_bg "$1" --auto
  turn_through_six || return 1
  cal_wait || { echo "exit $?"; show; return 1; }
  cmp -s QX5120Prms.ini <(new_file) || { echo "written:"; od -c QX5120Prms.ini | head -20; show; return 1; }
  cmp -s QX5120Prms.ini.bak before || { echo "the backup is not the old file"; return 1; }
  grep -qxF "wrote $(at "$1" QX5120Prms.ini) (plain text): AO.x=3 AO.y=-4 AO.z=5 AS.x=50 AS.y=55 AS.z=60" out &&
    grep -qxF "the old file is kept as $(at "$1" QX5120Prms.ini.bak)" out &&
    grep -q "^verdict: good " out && verified || { show; return 1; }
  [ -z "$(ls | grep -E '\.tmp')" ] || { echo "left behind: $(ls)"; return 1; }
}
both AutoCalibrationWritesTheBoardsBiasAndScale cal_auto

# ---- with Enter: a board moved while a position is measured, and a board
# turned the wrong way, are said and the step is taken again; --encrypt
# writes a file that the library reads (the verify) and qxparams decrypts.
cal_retries() {
  sim_start retry-$1 "${BOARD[@]}" || return 1
  cal_bg "$1" --encrypt --samples 20
  seen 1 "press Enter when it rests \+x up" || { cal_wait; show; return 1; }
  ctl "orient +x" && ctl "move 10 +y" || return 1
  press
  seen 1 "the board moved during the measurement: the readings of y spread over" || { cal_wait; show; return 1; }
  seen 2 "press Enter when it rests \+x up" && press
  seen 1 "the board is not \+x up: it rests with \+y up" || { cal_wait; show; return 1; }
  ctl "orient +x" || return 1
  seen 3 "press Enter when it rests \+x up" && press
  seen 1 "^  \+x up: x 53" || { cal_wait; show; return 1; }
  # Step 2 wants -x up; the board still lies +x up.
  seen 1 "press Enter when it rests -x up" && press
  seen 1 "the board is not -x up: it rests with \+x up" || { cal_wait; show; return 1; }
  local k o
  for k in 2 3 4 5 6; do
    o=${ORDER[$((k - 1))]}
    ctl "orient $o" || return 1
    seen $((k == 2 ? 2 : 1)) "press Enter when it rests \\$o up" || { cal_wait; show; return 1; }
    press
    # Taken before the board is turned again.
    seen 1 "^  \\$o up: x " || { cal_wait; show; return 1; }
  done
  cal_wait || { echo "exit $?"; show; return 1; }
  grep -qxF "wrote $(at "$1" QX5120Prms.ini) (encrypted): AO.x=3 AO.y=-4 AO.z=5 AS.x=50 AS.y=55 AS.z=60" out && verified ||
    { show; return 1; }
  "$NATIVE/bin/qxparams" decrypt QX5120Prms.ini plain >/dev/null &&
    grep -q "^QX5120Prms.ini was encrypted" < <("$NATIVE/bin/qxparams" decrypt QX5120Prms.ini plain) &&
    [ "$(tr -d '\r' <plain | grep -v '^$')" = "$(printf 'AO.x=3\nAO.y=-4\nAO.z=5\nAS.x=50\nAS.y=55\nAS.z=60')" ] ||
    { echo "decrypted:"; cat plain; return 1; }
}
both MovedOrTurnedWrongIsSaidAndTakenAgain cal_retries

# ---- what stops a calibration writes nothing: the old file is as it was,
# and no temporary file is left. Each case: how it is stopped, the exit
# code, the message.
stop_case() {  # stop_case BUILD HOW
  local b=$1 how=$2
  sim_start "stop-$how-$b" "${BOARD[@]}" || return 1
  old_file
  cp QX5120Prms.ini before
  local rc=0 want code
  case $how in
    ctrl-c-at-prompt)
      cal_bg "$b"
      seen 1 "press Enter when it rests \+x up" || { cal_wait; show; return 1; }
      kill -INT "$MON_PID"
      cal_wait || rc=$?
      want="stopped by Ctrl-C: nothing was written; $(at "$b" QX5120Prms.ini) is as it was" code=4 ;;
    ctrl-c-measuring)
      ctl "measure_delay 300" && ctl "orient +x" || return 1
      cal_bg "$b"
      seen 1 "press Enter when it rests \+x up" && press
      seen 1 "measuring 50 frames" || { cal_wait; show; return 1; }
      kill -INT "$MON_PID"
      cal_wait || rc=$?
      want="stopped by Ctrl-C: nothing was written; $(at "$b" QX5120Prms.ini) is as it was" code=4 ;;
    frames-lost)
      ctl "orient +x" || return 1
      cal_bg "$b"
      seen 1 "press Enter when it rests \+x up" && press
      seen 1 "press Enter when it rests -x up" || { cal_wait; show; return 1; }
      ctl "silent 1" || return 1
      press
      cal_wait || rc=$?
      want="step 2 (-x up): the board sent no measurement frame for 3 measurements in a row (each waited 1000 ms): check the board and its cable; nothing was written"
      code=1 ;;
    input-ends)
      cal "$b" --port COM11 || rc=$?
      want="the input ended before the calibration was done: nothing was written; $(at "$b" QX5120Prms.ini) is as it was"
      code=4 ;;
    implausible)
      ctl "accel_scale 5 5 5" && ctl "accel_bias 0 0 0" && ctl "accel_noise 0" || return 1
      cal_bg "$b" --auto
      turn_through_six || return 1
      cal_wait || rc=$?
      want="not written: AS.x comes out 5 counts per g, outside 8 to 127 (1 g must fit in the 8-bit counts, at no coarser than 1/8 g a count); AS.y comes out 5"
      code=3 ;;
  esac
  [ "$rc" -eq "$code" ] && grep -qF -- "qxmon calibrate: $want" out.err || { echo "$how: exit $rc, wanted $code"; show; return 1; }
  cmp -s QX5120Prms.ini before || { echo "$how: the file changed"; return 1; }
  [ "$(ls)" = "$(printf 'QX5120Prms.ini\nbefore\nin\nout\nout.err\nout.err.raw\nout.raw')" ] ||
    [ "$(ls)" = "$(printf 'QX5120Prms.ini\nbefore\nout\nout.err\nout.err.raw\nout.raw')" ] || { echo "$how: left: $(ls)"; return 1; }
}
cal_stops() {
  local how ok=0
  for how in ctrl-c-at-prompt ctrl-c-measuring frames-lost input-ends implausible; do
    stop_case "$1" "$how" || ok=1
  done
  return $ok
}
both StoppedOrFailedWritesNothing cal_stops

# ---- found before the first step, and before anything goes to the board:
# an output folder that is not there or cannot be written, an old file that
# cannot be read (its lines would be lost); then no board on the port.
cal_before() {
  sim_start before-$1 "${BOARD[@]}" || return 1
  local rc ok=0 c args want
  printf 'AO.x=1\n' >plain-with-latin1
  printf '\xe9t\xe9=1\n' >>plain-with-latin1
  mkdir ro && chmod 555 ro
  local cases=(
    "--out $S/none/QX5120Prms.ini|the folder $S/none/ of $S/none/QX5120Prms.ini does not exist"
    "--out $S/run|$S/run exists and is not a file"
    "--out plain-with-latin1|plain-with-latin1 is read as encrypted: it looks like plain text, but its byte 0xE9"
  )
  # A folder that refuses files (not as root, who may write anywhere).
  [ "$(id -u)" -ne 0 ] && cases+=("--out ro/QX5120Prms.ini|cannot write in the folder ro/")
  for c in "${cases[@]}"; do
    args=${c%%|*} want=${c#*|}
    rc=0
    # shellcheck disable=SC2086
    cal "$1" --port COM11 $args || rc=$?
    if [ "$rc" -ne 1 ] || ! grep -qF -- "$want" out.err || grep -q "^step 1" out; then
      echo "$args: exit $rc, wanted 1 and '$want'"; show; ok=1
    fi
  done
  [ -z "$(board_rx)" ] || { echo "the board got: $(board_rx)"; ok=1; }
  rc=0
  cal "$1" --port COM12 || rc=$?
  [ "$rc" -eq 1 ] && grep -q "nothing was written" out.err && ! grep -q "^step 1" out && [ ! -e QX5120Prms.ini ] ||
    { echo "COM12: exit $rc"; show; ok=1; }
  return $ok
}
both FaultsBeforeTheFirstStepAreFoundFirst cal_before

# ---- --auto gives a step up after --timeout, showing meanwhile where the
# board rests and how still it is; a board that does not answer as it
# should is named for what the line shows.
cal_timeout() {
  sim_start timeout-$1 || return 1
  ctl "orient +z" || return 1
  local rc=0
  cal_bg "$1" --auto --timeout 4 --samples 10
  cal_wait || rc=$?
  [ "$rc" -eq 4 ] && grep -q "step 1 (+x up): the board did not rest +x up within 4 s (--timeout): nothing was written" out.err &&
    grep -qE "^  now: x -?[0-9.]+  y -?[0-9.]+  z -?[0-9.]+ \(\+z up\), spread [0-9]+ counts \((still|moving)\); waiting for \+x up$" out &&
    [ ! -e QX5120Prms.ini ] || { echo "exit $rc"; cat out out.err | head -20; return 1; }
  local knob want
  for knob in "silent 1|nothing came back from the board: " "crlf 1|the board ends its lines with CR LF: "; do
    sim_start fault-$1 || return 1
    ctl "${knob%%|*}" || return 1
    rc=0
    cal_bg "$1" --auto --timeout 10 --samples 5
    cal_wait || rc=$?
    want=${knob#*|}
    [ "$rc" -eq 1 ] && grep -qF "$want" out.err || { echo "${knob%%|*}: exit $rc"; cat out out.err | head -20; return 1; }
  done
}
both AutoTimesOutAndFaultsAreNamed cal_timeout

cal_options() {
  local cases=(
    "--samples 4|--samples wants a number of frames from 5 to 1000, not '4'"
    "--still x|--still wants a number of counts from 1 to 100, not 'x'"
    "--out|--out needs a value"
    "--bogus|unknown option '--bogus'"
    "--samples=4|--samples wants a number of frames from 5 to 1000, not '4'"
    "--auto=1|--auto takes no value"
    "|--port is required"
  )
  local c args want out rc ok=0
  for c in "${cases[@]}"; do
    args=${c%%|*} want=${c#*|}
    rc=0
    # shellcheck disable=SC2086
    out=$("$NATIVE/bin/qxmon" calibrate --lib /nonexistent/libqx5120.so ${args:+--port COM11} $args 2>&1) || rc=$?
    [ -z "$args" ] && { rc=0; out=$("$NATIVE/bin/qxmon" calibrate 2>&1) || rc=$?; }
    [ "$rc" -eq 2 ] && grep -qF -- "$want" <<<"$out" || { echo "calibrate $args: exit $rc, wanted 2 and '$want': $out"; ok=1; }
  done
  return $ok
}
check Calibrate.Native.BadOptionsAreUsageErrors cal_options

sim_stop
cd /
checks_summary
