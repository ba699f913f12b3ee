#!/usr/bin/env bash
# Checks of the board simulator as a program: what it refuses to touch, how
# it ends under load, what it says at start and on its control port, its
# trace, and recording and replay, driven over its pty from bash. Usage:
# sim_check.sh BUILD_DIR (the folder holding bin/qxsim). Prints a
# GoogleTest-style summary.
SIM=$(cd "$1" && pwd)/bin/qxsim
DOCS=$(cd "$(dirname "$0")/.." && pwd)/docs/board-protocol.md
TMP=$(mktemp -d)
STARTED=()  # processes started here and not yet waited for
started() { STARTED+=("$1"); }
reaped() {
  local p kept=()
  for p in "${STARTED[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  STARTED=("${kept[@]}")
}
MAIN=$BASHPID
cleanup() {
  [ "$BASHPID" = "$MAIN" ] || return 0  # not in subshells
  local p
  for p in "${STARTED[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$(dirname "$0")/testenv.sh"  # check, qxsim_up, sim_ask, ended
# Retries a command for up to 5 s.
eventually() {
  local _
  for _ in $(seq 1 100); do "$@" && return 0; sleep 0.05; done
  return 1
}

# start_sim DIR [qxsim options]: a board with a control port, linked at DIR/board.
start_sim() {
  local dir=$1; shift
  mkdir -p "$dir"
  qxsim_up "$dir/ready" "$dir/out" "$dir/err" "$SIM" --link "$dir/board" "$@" || return 1
  SIM_PID=$QXSIM_PID PORT=$QXSIM_PORT
  started "$SIM_PID"
}
# ends_by SIGNAL: sends it and waits up to 5 s for the simulator to end.
ends_by() {
  kill -"$1" "$SIM_PID" 2>/dev/null
  local ok=0
  eventually ended "$SIM_PID" || { ok=1; echo "still running 5 s after SIG$1"; kill -KILL "$SIM_PID"; }
  wait "$SIM_PID" 2>/dev/null
  reaped "$SIM_PID"
  return $ok
}
# ctl LINE: one control command's answer line.
ctl() { sim_ask "$PORT" "$1"; }
# host_open PATH: the host's end of the line, fd 3 to write, fd 4 to read
# through a pipe (bash's read changes a terminal's modes).
host_open() {
  exec 3<>"$1" || return 1
  exec 4< <(exec cat <&3 2>/dev/null)
  CAT_PID=$!
}
host_close() {
  exec 3>&- 4<&-
  kill "$CAT_PID" 2>/dev/null
  wait "$CAT_PID" 2>/dev/null
}
# ask COMMAND [WAIT_S]: sends it and prints the board's next line, or "-".
ask() {
  local line
  printf '%s\r' "$1" >&3
  if IFS= read -r -d $'\r' -t "${2:-5}" line <&4; then printf '%s' "$line"; else printf -- '-'; fi
}
# one_line_naming PATH FILE: FILE holds exactly one line, and it names PATH.
one_line_naming() {
  [ "$(wc -l <"$2")" -eq 1 ] && grep -qF -- "$1" "$2" || { echo "wanted one line naming $1, got:"; cat "$2"; return 1; }
}

# ---- what it refuses
link_refusals() {
  local d=$TMP/link case path
  mkdir -p "$d/dir"
  echo "keep me" >"$d/important.txt"
  ln -s important.txt "$d/to-file"
  for case in important.txt dir to-file; do
    path=$d/$case
    timeout 5 "$SIM" --link "$path" >"$d/msg" 2>&1 && { echo "--link $case was accepted"; return 1; }
    one_line_naming "$path" "$d/msg" && grep -q "remove it or choose another path" "$d/msg" || return 1
  done
  [ "$(cat "$d/important.txt")" = "keep me" ] && [ -d "$d/dir" ] && [ "$(readlink "$d/to-file")" = important.txt ] ||
    { echo "a refused path was changed"; return 1; }
  # An earlier run's link, left dangling, is replaced.
  ln -s /dev/pts/99999 "$d/board"
  start_sim "$d" || return 1
  local to; to=$(readlink "$d/board")
  [[ $to == /dev/pts/* && $to != /dev/pts/99999 && -c $to ]] || { echo "the old link was not replaced: $to"; return 1; }
  ends_by TERM
}
check Sim.LinkReplacesOnlyItsOwnEarlierLink link_refusals

tty_refusals() {
  local d=$TMP/tty path
  mkdir -p "$d/dir"
  echo data >"$d/plain"
  for path in "$d/plain" /dev/null "$d/dir" "$d/missing"; do
    timeout 5 "$SIM" --tty "$path" --control 0 >"$d/msg" 2>&1
    local rc=$?
    [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || { echo "--tty $path: exit code $rc"; return 1; }
    one_line_naming "$path" "$d/msg" || return 1
  done
  grep -q "not a terminal; give a serial port or one end of a socat pty pair" < <(timeout 5 "$SIM" --tty "$d/plain" 2>&1)
}
check Sim.TtyRefusesWhatIsNotATerminal tty_refusals

# ---- ending: a full line must not stop the signals or the control port
ends_under_load() {
  local d=$TMP/load sig
  for sig in INT TERM; do
    start_sim "$d" --periodic 1 --trace || return 1
    # Nobody reads the line: it fills, and the control port still answers.
    eventually grep -q "the line is full" "$d/err" || { echo "the line never filled"; return 1; }
    [ "$(ctl ping)" = ok ] || { echo "no answer on the control port under load"; return 1; }
    ends_by "$sig" || return 1
    [ ! -e "$d/board" ] && [ ! -L "$d/board" ] || { echo "SIG$sig left the link behind"; return 1; }
  done
}
check Sim.EndsPromptlyOnSignalsUnderLoadAndRemovesItsLink ends_under_load

# CPU time (clock ticks) a process used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tty_hang_up() {
  local d=$TMP/hup
  mkdir -p "$d"
  socat pty,raw,echo=0,link="$d/a" pty,raw,echo=0,link="$d/b" 2>/dev/null &
  local peer=$!
  started "$peer"
  eventually test -e "$d/b" || return 1
  qxsim_up "$d/ready" "$d/out" "$d/err" "$SIM" --tty "$d/a" || return 1
  SIM_PID=$QXSIM_PID PORT=$QXSIM_PORT
  started "$SIM_PID"
  kill "$peer"; wait "$peer" 2>/dev/null; reaped "$peer"
  eventually grep -qF "qxsim: --tty $d/a: the line hung up" "$d/err" || { echo "no word of the hang-up:"; cat "$d/err"; return 1; }
  # Waiting costs next to nothing: a spinning loop would use a whole second.
  local before; before=$(cpu_ticks "$SIM_PID")
  sleep 1
  local used=$(($(cpu_ticks "$SIM_PID") - before))
  [ "$used" -lt 30 ] || { echo "used $used ticks of CPU in 1 s while hung up"; return 1; }
  [ "$(ctl ping)" = ok ] || return 1
  # The line comes back with a new peer.
  socat pty,raw,echo=0,link="$d/a" pty,raw,echo=0,link="$d/b" 2>/dev/null &
  peer=$!
  started "$peer"
  eventually grep -q "the line is back" "$d/err" || { echo "never reattached:"; cat "$d/err"; return 1; }
  host_open "$d/b" || return 1
  local got; got=$(ask 02E0)
  host_close
  kill "$peer"; wait "$peer" 2>/dev/null; reaped "$peer"
  ends_by INT
  [ "$got" = '$0203' ] || { echo "after coming back, 02E0 got '$got'"; return 1; }
}
check Sim.TtyWaitsQuietlyAfterAHangUpAndComesBack tty_hang_up

# A hang-up takes the link with the line, as an unplugged adapter takes its
# device: a link left naming the freed pseudo-terminal would open whatever
# terminal the system hands out next under that number.
link_goes_with_a_hang_up() {
  local d=$TMP/hup ok=0 opts
  # The board's own line, and the paced relay's that the link names then.
  for opts in "" "--baud 115200"; do
    # shellcheck disable=SC2086
    start_sim "$d" $opts || return 1
    local before; before=$(readlink "$d/board")
    ctl hangup >/dev/null
    local during=present; [ -e "$d/board" ] || [ -L "$d/board" ] || during=gone
    ctl restore >/dev/null
    local after; after=$(readlink "$d/board")
    local kind=missing; [ -c "$after" ] && kind=terminal
    ends_by INT || ok=1
    [[ $before == /dev/pts/* ]] || { echo "${opts:-plain}: before the hang-up the link named '$before'"; ok=1; }
    [ "$during" = gone ] || { echo "${opts:-plain}: the link was still there after the hang-up"; ok=1; }
    [[ $after == /dev/pts/* ]] && [ "$kind" = terminal ] ||
      { echo "${opts:-plain}: after restore the link named '$after' ($kind)"; ok=1; }
  done
  return $ok
}
check Sim.AHangUpTakesTheLinkAndRestoreMakesItAgain link_goes_with_a_hang_up

# ---- what it says
says_where() {
  local d=$TMP/where
  start_sim "$d" || return 1
  local want="qxsim: the board is on $(readlink "$d/board"), linked from $d/board; control port 127.0.0.1:$PORT"
  local got; got=$(head -1 "$d/out")
  ends_by INT
  [ "$got" = "$want" ] || { echo "got:  $got"; echo "want: $want"; return 1; }
}
check Sim.SaysWhereItIsAtStart says_where

help_lists_commands() {
  local d=$TMP/help name ok=0
  start_sim "$d" || return 1
  local all; all=$(ctl help)
  local one; one=$(ctl "help double")
  local none; none=$(ctl "help frobnicate")
  local unknown; unknown=$(ctl frobnicate)
  local badarg; badarg=$(ctl "jitter x")
  ends_by INT
  [[ $all == "ok commands: "*". help NAME says what one does" ]] || { echo "help: $all"; return 1; }
  # The names, one a line.
  local names; names=$(sed -e 's/^ok commands: //' -e 's/\. help NAME.*//' <<<"$all" | tr ';' '\n' | awk '{print $1}')
  # Every command the tests and tools use is listed, and each listed one is documented.
  for name in reset reply_delay drop crlf noise split silent frame_before_reply frame_counter delay_once double double_once jitter copy_free \
      measure_delay periodic model data accel orient move accel_bias accel_scale accel_noise reg getreg frame_now \
      frame send rx rxclear hangup restore stats ping; do
    grep -qx "$name" <<<"$names" || { echo "help does not list $name"; ok=1; }
  done
  for name in $names; do
    grep -qF "\`$name" "$DOCS" || { echo "$name is not in $(basename "$DOCS")"; ok=1; }
  done
  [ "$one" = "ok double MS: each reply twice, the copy MS behind (0: in the same write); -1 ends it" ] || { echo "help double: $one"; ok=1; }
  [ "$none" = "err help: no command 'frobnicate'; help lists them" ] || { echo "help frobnicate: $none"; ok=1; }
  [ "$unknown" = "err unknown command: frobnicate" ] || { echo "frobnicate: $unknown"; ok=1; }
  [ "$badarg" = "err jitter takes MS, not: jitter x" ] || { echo "jitter x: $badarg"; ok=1; }
  return $ok
}
check Sim.HelpListsTheDocumentedCommands help_lists_commands

# ---- the model's accelerometer: bias, scale and orientation give exact
# counts in frames and polls; a move comes after the number of readings
# asked for; bad values are refused with what they want.
accelerometer_model() {
  local d=$TMP/accel
  start_sim "$d" --model --accel-bias 3,-4,5 --accel-scale 50,55,60 --accel-noise 0 --orient -y || return 1
  host_open "$d/board" || return 1
  local got=() frame
  got+=("$(ask 21)")
  printf '1100\r' >&3
  IFS= read -r -d $'\r' -t 5 frame <&4
  got+=("${frame:11}")
  [ "$(ctl "move 2 +x")" = ok ] || return 1
  got+=("$(ask 21)" "$(ask 21)" "$(ask 21)")
  [ "$(ctl "accel_scale 64 64 64")" = ok ] && [ "$(ctl "orient -z")" = ok ] || return 1
  got+=("$(ask 21)")
  local refused=("$(ctl "orient up")" "$(ctl "move 0 +x")" "$(ctl "accel_noise -1")" "$(ctl "accel_bias 1 2")")
  host_close
  ends_by INT
  # x y z: -y up, then +x from the second poll after the move, then -z.
  local want='$21000300C50005 000300C50005 $21000300C50005 $21003500FC0005 $21003500FC0005 $21000300FC00C5'
  [ "${got[*]}" = "$want" ] || { echo "got:  ${got[*]}"; echo "want: $want"; return 1; }
  want="err orient wants +x, -x, +y, -y, +z or -z|err move wants a number of readings from 1 and +x, -x, +y, -y, +z or -z|"
  want+="err accel_noise wants a number of counts from 0 to 100|err accel_bias wants x y z"
  local IFS='|'
  [ "${refused[*]}" = "$want" ] || { echo "refusals: ${refused[*]}"; return 1; }
  # On the command line, a bad value is a usage error naming the option.
  local msg rc=0
  msg=$(timeout 5 "$SIM" --link "$d/b2" --model --orient sideways 2>&1) || rc=$?
  [ "$rc" -eq 2 ] && grep -qx "qxsim: --orient: orient wants +x, -x, +y, -y, +z or -z" <<<"$msg" || { echo "exit $rc: $msg"; return 1; }
}
check Sim.ModelAccelerometerHasBiasScaleOrientationAndMoves accelerometer_model

# A turn shows from the next frame that goes out, also one asked for before
# it: the frame is measured when it is sent. Both the frame a start-measurement
# command asks for and the one before a reply (which still comes after it).
turn_shows_in_the_next_frame() {
  local d=$TMP/turn frames=() line
  start_sim "$d" --model --accel-noise 0 --orient +z --measure-delay 400 || return 1
  host_open "$d/board" || return 1
  printf '1100\r' >&3
  [ "$(ctl "orient +x")" = ok ] || return 1
  IFS= read -r -d $'\r' -t 5 line <&4 && frames+=("${line:11}")
  [ "$(ctl "reply_delay 400")" = ok ] && [ "$(ctl "frame_before_reply 1")" = ok ] || return 1
  printf '02E0\r' >&3
  [ "$(ctl "orient -y")" = ok ] || return 1
  for _ in 1 2; do IFS= read -r -d $'\r' -t 5 line <&4 && frames+=("${line:0:3}${line:11}"); done
  host_close
  ends_by INT
  # +x up, then -y up in the frame before the reply to 02E0.
  local want='004000000000 $11000000C00000 $02'
  [ "${frames[*]}" = "$want" ] || { echo "got:  ${frames[*]}"; echo "want: $want"; return 1; }
}
check Sim.ATurnShowsFromTheNextFrame turn_shows_in_the_next_frame

# reset goes back to the state at start, the command line's options with it:
# a model board stays one; what the control port changed is gone. Its help
# and its row in the board's page say so alike.
reset_keeps_the_command_line() {
  local d=$TMP/reset got=()
  start_sim "$d" --model --accel-noise 0 --orient -x --accel-bias 1,2,3 || return 1
  host_open "$d/board" || return 1
  [ "$(ctl "orient +y")" = ok ] && [ "$(ctl "reply_delay 3000")" = ok ] && [ "$(ctl "reg E1 7A")" = ok ] || return 1
  [ "$(ctl reset)" = ok ] || return 1
  got+=("$(ask 21 2)" "$(ask 02E1 2)")
  local help; help=$(ctl "help reset")
  host_close
  ends_by INT
  # -x up with bias 1 2 3: x = 1 - 64 = -63 (C1); register E1 back to 0, no reply delay.
  local want='$2100C100020003 $0200'
  [ "${got[*]}" = "$want" ] || { echo "after reset got: ${got[*]}"; echo "want: $want"; return 1; }
  local row; row=$(grep -F '| `reset` |' "$DOCS" | sed -e 's/^| `reset` | //' -e 's/ |$//')
  [ "$help" = "ok reset: $row" ] || [ "$help" = "ok $row" ] || { echo "help: $help"; echo "docs: $row"; return 1; }
}
check Sim.ResetKeepsTheCommandLinesOptions reset_keeps_the_command_line

trace_both_ways() {
  local d=$TMP/trace
  start_sim "$d" --trace || return 1
  host_open "$d/board" || return 1
  local poll; poll=$(ask 21)
  local unknown; unknown=$(ask ZZ 0.5)
  host_close
  ends_by INT
  [ "$poll" = '$21000000000040' ] && [ "$unknown" = - ] || { echo "answers: '$poll' '$unknown'"; return 1; }
  local want
  for want in ' TX 32310D  "21\r"  acceleration poll' \
      ' RX 2432313030303030303030303034300D  "$21000000000040\r"  reply to 21' \
      ' TX 5A5A0D  "ZZ\r"  unknown'; do
    grep -qxE "[ 0-9]{12}$(sed 's/[][\\.*^$]/\\&/g' <<<"$want")" "$d/err" || { echo "no trace line '$want' in:"; cat "$d/err"; return 1; }
  done
}
check Sim.TraceShowsBothDirectionsAsHexAndText trace_both_ways

# ---- recording and replay
SESSION=(03 41 02E0 02E1 01E105 02E1 21 1100 ZZ 02E1)
replay_session() {
  local d=$TMP/rec
  start_sim "$d" --record "$d/session.rec" || return 1
  [ "$(ctl "reg E1 7A")" = ok ] && [ "$(ctl "delay_once 300")" = ok ] || return 1
  host_open "$d/board" || return 1
  local c recorded=() replayed=()
  for c in "${SESSION[@]}"; do recorded+=("$(ask "$c" 1.5)"); done
  host_close
  ends_by INT
  start_sim "$d" --replay "$d/session.rec" || return 1
  host_open "$d/board" || return 1
  local t0=$EPOCHREALTIME
  replayed+=("$(ask 03 1.5)")
  local first_ms=$(( (${EPOCHREALTIME/./} - ${t0/./}) / 1000 ))
  for c in "${SESSION[@]:1}"; do replayed+=("$(ask "$c" 1.5)"); done
  # Past the recorded occurrences, the last recorded answer again.
  local again; again=$(ask 02E1)
  host_close
  ends_by INT
  local want="\$03 \$41 \$0203 \$027A \$01 \$0205 \$21000000000040 \$111A2B3C4D000000000040 - \$0205"
  [ "${recorded[*]}" = "$want" ] || { echo "recorded: ${recorded[*]}"; return 1; }
  [ "${replayed[*]}" = "$want" ] || { echo "replayed: ${replayed[*]}"; echo "wanted:   $want"; return 1; }
  [ "$again" = '$0205' ] || { echo "02E1 past the recording: $again"; return 1; }
  # The reply the board held back 300 ms comes no sooner in the replay.
  [ "$first_ms" -ge 290 ] || { echo "the delayed reply came after $first_ms ms"; return 1; }
}
check Sim.ReplayGivesTheRecordedRepliesInOrderAndWithTheirDelays replay_session

# A line trace of the library (RX lines without their carriage return) plays
# back too: the reply to its command, its unasked frames after it, in order.
replay_library_trace() {
  local d=$TMP/libtrace
  mkdir -p "$d"
  cat >"$d/trace.txt" <<'EOF'
# QX5120 line trace: time in microseconds, TX to the board, RX from it, -- the link
         120 -- opened COM5
        1000 TX 32310D  "21\r"
        1300 RX 243231303046463030303130303746  "$2100FF0001007F"  reply to 21
      101000 RX 2431314131423243334434303046463030303130303746  "$11A1B2C3D400FF0001007F"  frame
      201000 RX 2431314131423243334434303046463030303130303746  "$11A1B2C3D400FF0001007F"  frame
      300000 TX 303245300D  "02E0\r"
      300100 RX 2430323036  "$0206"  reply to 02E0
EOF
  start_sim "$d" --replay "$d/trace.txt" || return 1
  grep -qx "qxsim: replaying $d/trace.txt: 2 commands, 4 lines from the board" "$d/out" || { cat "$d/out"; return 1; }
  host_open "$d/board" || return 1
  local reply; reply=$(ask 21)
  local frames=() line
  for _ in 1 2; do IFS= read -r -d $'\r' -t 5 line <&4 && frames+=("$line"); done
  local missing; missing=$(ask 02E5 0.5)
  local refused; refused=$(ctl "drop 1")
  local stats; stats=$(ctl replay)
  local read; read=$(ask 02E0)
  host_close
  ends_by INT
  [ "$reply" = '$2100FF0001007F' ] || { echo "21 got '$reply'"; return 1; }
  [ "${frames[*]}" = '$11A1B2C3D400FF0001007F $11A1B2C3D400FF0001007F' ] || { echo "frames: ${frames[*]}"; return 1; }
  # A command the recording lacks: no answer, one line saying so, and the
  # replay goes on.
  [ "$missing" = - ] || { echo "02E5 got '$missing'"; return 1; }
  grep -qxF 'qxsim: replay: the recording has no command "02E5\r" (read register E5); it gets no answer' "$d/err" ||
    { cat "$d/err"; return 1; }
  [ "$refused" = "err drop does not apply while replaying a recording" ] || { echo "drop: $refused"; return 1; }
  [ "$stats" = "ok answered=1 missing=1 unasked_left=0" ] || { echo "replay: $stats"; return 1; }
  [ "$read" = '$0206' ] || { echo "02E0 got '$read'"; return 1; }
}
check Sim.ReplayPlaysALibraryTraceAndSaysWhatItLacks replay_library_trace

# ---- a paced line: each way, N bytes take at least N byte times (86.8 us
# at 115200); a floor only, so a busy machine cannot fail it.
# burst CMD N: writes CMD N times at once and reads N replies; prints the
# microseconds it took, or "-" when a reply did not come.
burst() {
  local all="" i line t0
  for i in $(seq 1 "$2"); do all+="$1"$'\r'; done
  t0=${EPOCHREALTIME/./}
  printf '%s' "$all" >&3
  for i in $(seq 1 "$2"); do IFS= read -r -d $'\r' -t 5 line <&4 || { printf -- '-'; return; }; done
  echo $((${EPOCHREALTIME/./} - t0))
}
paced_line() {
  local d=$TMP/paced ok=0
  start_sim "$d" --baud 115200 || return 1
  local want="qxsim: the board is on $(readlink "$d/board"), linked from $d/board, paced at 115200 baud (86.8 us a byte); control port 127.0.0.1:$PORT"
  local where; where=$(head -1 "$d/out")
  host_open "$d/board" || return 1
  # 350 bytes to the board and 200 back ("$01\r"), then 150 to the board
  # and 800 back ("$21" and 12 digits): the longer way sets each floor.
  local up; up=$(burst 01E15A 50)
  local down; down=$(burst 21 50)
  local seen; seen=$(ctl pace)
  local cleared; cleared=$(ctl "pace reset")
  local again; again=$(ctl pace)
  # A hang-up reaches the host through the relay; the new line is paced too.
  ctl hangup >/dev/null
  local eof=0; IFS= read -r -t 5 _ <&4 || eof=$?
  host_close
  ctl restore >/dev/null
  host_open "$d/board" || return 1
  local back; back=$(burst 21 20)
  host_close
  local help; help=$(ctl help)
  ends_by INT
  [ "$where" = "$want" ] || { echo "got:  $where"; echo "want: $want"; ok=1; }
  [ "$up" != - ] && [ "$up" -ge 30382 ] || { echo "350 bytes to the board in $up us, under 350 byte times"; ok=1; }
  [ "$down" != - ] && [ "$down" -ge 69444 ] || { echo "800 bytes to the host in $down us, under 800 byte times"; ok=1; }
  [ "$back" != - ] && [ "$back" -ge 27777 ] || { echo "after restore: 320 bytes to the host in $back us"; ok=1; }
  [ "$eof" -eq 1 ] || { echo "the host did not see the hang-up (read: $eof)"; ok=1; }
  [[ $seen == "ok baud=115200 byte_us=86.81 to_board=500 to_host=1000 late_us="*" board_turn_us="*" host_turn_us="* ]] ||
    { echo "pace: $seen"; ok=1; }
  [ "$cleared" = ok ] && [[ $again == "ok baud=115200 byte_us=86.81 to_board=0 to_host=0 late_us=- "* ]] ||
    { echo "pace reset: $cleared, then: $again"; ok=1; }
  [[ $help == *"; pace [reset]. help NAME says what one does" ]] || { echo "help: $help"; ok=1; }
  # Refusals: a rate under 50, and a --tty line.
  timeout 5 "$SIM" --link "$d/b2" --baud 10 >"$d/msg" 2>&1
  [ $? -eq 2 ] && grep -qx "qxsim: --baud wants a rate from 50 to 1000000 bits per second, not '10'" "$d/msg" ||
    { echo "--baud 10:"; cat "$d/msg"; ok=1; }
  timeout 5 "$SIM" --tty /dev/null --baud 9600 >"$d/msg" 2>&1
  [ $? -eq 2 ] && grep -qx "qxsim: --baud paces a line made with --link; a --tty line runs at its own speed" "$d/msg" ||
    { echo "--tty with --baud:"; cat "$d/msg"; ok=1; }
  [ ! -e "$d/board" ] || { echo "the link stayed"; ok=1; }
  return $ok
}
check Sim.BaudPacesEachByteEachWayAndFollowsHangUps paced_line

checks_summary
