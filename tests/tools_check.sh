#!/usr/bin/env bash
# Checks of the small tools and of what the README and the pages promise of
# them, on the native build: the recording plot (lines broken where the
# live view breaks its traces, raw counts without a calibration), the
# parameter-file tool's backup of a file it writes over, the README's
# simulator example run as written, the demo's lines as the README shows
# them, and the live view's rate as its page says. Usage: tools_check.sh
# BUILD_DIR (holding bin/ and lib/). Prints a GoogleTest-style summary.
B=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PLOT=$ROOT/tools/plot/qxplot.sh
TMP=$(mktemp -d)
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$ROOT/tests/testenv.sh"  # check, qxsim_up

# sim_up DIR [qxsim options]: a board linked at DIR/board.
sim_up() {
  local d=$1; shift
  mkdir -p "$d"
  qxsim_up "$d/ready" "$d/sim.out" "$d/sim.out" "$B/bin/qxsim" --link "$d/board" "$@" || return 1
  SIM_PID=$QXSIM_PID
}
sim_down() { [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null; SIM_PID=""; }

# ---- the plot
# recording FILE KIND_OF_ROW_5 [nocal]: ten frames 0.1 s apart; row 5 is a
# lost measurement ("lost"), an event row as the monitor writes one when the
# line is lost ("event", with the event column), or a frame ("none"). m/s^2
# as calibrated, or all 0 with "nocal".
recording() {
  local f=$1 row5=$2 cal=${3:-cal} i ms2 extra="" ev=""
  [ "$row5" = event ] && extra=",event"
  echo "t,time,status,d1,d2,d3,d4,ax,ay,az,ax_ms2,ay_ms2,az_ms2,kind,reply_ms$extra" >"$f"
  for i in 0 1 2 3 4 5 6 7 8 9; do
    ms2="0.15323,0.30646,$((9 + i % 2)).80665"
    [ "$cal" = nocal ] && ms2="0.00000,0.00000,0.00000"
    [ "$row5" = event ] && ev=","
    if [ "$i" = 5 ] && [ "$row5" = lost ]; then
      echo "0.$i,2026-12-24T10:00:00.$i00+00:00,,,,,,,,,,,,lost," >>"$f"
    elif [ "$i" = 5 ] && [ "$row5" = event ]; then
      echo "0.$i,2026-12-24T10:00:00.$i00+00:00,,,,,,,,,,,,event,,\"line lost: the library reports: a, b\"" >>"$f"
    else
      echo "0.$i,2026-12-24T10:00:00.$i00+00:00,1,$((10 + i)),20,30,40,1,2,$((60 + i)),$ms2,frame,2.5$ev" >>"$f"
    fi
  done
}
# pieces SVG ID: how many pieces the line of plot ID is drawn in (gnuplot's
# SVG: the path's first move draws the key's sample, each further one
# starts a piece).
pieces() {
  awk -v id="$2" '
    /<g id="gnuplot_plot/ { on = index($0, "id=\"" id "\"") > 0; inpath = 0 }
    on && !done && /<path stroke=.rgb/ { inpath = 1 }
    inpath { n += gsub(/M[0-9]/, "&"); if (/\/>/) { inpath = 0; done = 1 } }
    END { print n - 1 }' "$1"
}

# A lost measurement, and an event row, break the lines of both plots
# (gnuplot_plot_1a: data byte 1; 1b: acceleration x); a recording without
# either is one piece; PNG stays the default.
plot_gaps() {
  local d=$TMP/plot kind want got ok=0
  mkdir -p "$d"
  for kind in lost:2 event:2 none:1; do
    want=${kind#*:} kind=${kind%%:*}
    recording "$d/$kind.csv" "$kind"
    "$PLOT" "$d/$kind.csv" "$d/$kind.svg" >/dev/null || return 1
    got="$(pieces "$d/$kind.svg" gnuplot_plot_1a) $(pieces "$d/$kind.svg" gnuplot_plot_1b)"
    [ "$got" = "$want $want" ] || { echo "$kind: the lines are in '$got' pieces, want $want"; ok=1; }
  done
  "$PLOT" "$d/lost.csv" "$d/lost.png" >/dev/null || return 1
  [ "$(head -c 8 "$d/lost.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "not a PNG"; ok=1; }
  return $ok
}
check Plot.LinesBreakAtLostMeasurementsAndEvents plot_gaps

# Every m/s^2 value 0 (no calibration): the counts are plotted, and it says
# so; --counts asks for them; a calibrated recording is in m/s^2.
plot_counts() {
  local d=$TMP/counts out ok=0 f args unit said
  mkdir -p "$d"
  recording "$d/nocal.csv" none nocal
  recording "$d/cal.csv" none
  while IFS='|' read -r f args unit said; do
    # shellcheck disable=SC2086
    out=$("$PLOT" $args "$d/$f.csv" "$d/$f.svg") || return 1
    [ "$out" = "wrote $d/$f.svg$said" ] || { echo "$f $args: $out"; ok=1; }
    grep -qF "<text>acceleration ($unit)</text>" "$d/$f.svg" || { echo "$f $args: no label '$unit'"; ok=1; }
  done <<'EOF'
nocal||counts| (acceleration in counts: every m/s^2 value is 0, as without a calibration)
cal|--counts|counts|
cal||m/s²|
EOF
  # The counts themselves: z rises from 60 to 69, so the axis is labelled about there.
  grep -qE '<text> ?6[02468]</text>' "$d/nocal.svg" || { echo "no tick near the z counts"; ok=1; }
  return $ok
}
check Plot.RawCountsWithoutACalibration plot_counts

# ---- the parameter-file tool writes over a file only with a backup of it,
# as a calibration does: OUT.bak (then .bak2), with the old file's bytes and
# permissions; a folder is refused and nothing is left behind.
params_backup() {
  local d=$TMP/params q=$B/bin/qxparams out rc
  mkdir -p "$d" && cd "$d" || return 1
  printf 'AO.x=1\nAO.y=2\nAO.z=3\nAS.x=60\nAS.y=61\nAS.z=62\n' >plain.ini
  out=$("$q" encrypt plain.ini out.ini) && [[ $out == "encrypted 45 bytes into out.ini ("*" bytes)" ]] ||
    { echo "new file: $out"; return 1; }
  cp out.ini first; chmod 600 out.ini
  printf 'AO.x=9\n' >>plain.ini
  out=$("$q" encrypt plain.ini out.ini) || return 1
  [ "$(sed -n 2p <<<"$out")" = "the old file is kept as out.ini.bak" ] && cmp -s out.ini.bak first ||
    { echo "over a file: $out"; return 1; }
  [ "$(stat -c %a out.ini)" = 600 ] || { echo "permissions not kept: $(stat -c %a out.ini)"; return 1; }
  "$q" decrypt out.ini back.ini >/dev/null && cmp -s back.ini plain.ini || { echo "does not decrypt to the plain file"; return 1; }
  cp out.ini second
  out=$("$q" decrypt out.ini out.ini) || return 1
  [ "$(sed -n 2p <<<"$out")" = "the old file is kept as out.ini.bak2" ] && cmp -s out.ini.bak2 second &&
    cmp -s out.ini.bak first && cmp -s out.ini plain.ini || { echo "decrypt over a file: $out"; return 1; }
  mkdir folder
  rc=0; out=$("$q" encrypt plain.ini folder 2>&1) || rc=$?
  [ "$rc" = 1 ] && [ "$out" = "qxparams: folder exists and is not a file; give the path of a file to write" ] &&
    [ -d folder ] && [ -z "$(ls folder)" ] || { echo "onto a folder: exit $rc: $out"; return 1; }
  [ -z "$(ls | grep -E '\.tmp')" ] || { echo "left behind: $(ls)"; return 1; }
}
check Params.WritingOverAFileKeepsABackup params_backup

# ---- the README
# The simulator example, as the README writes it (its paths moved into this
# check's folder, its commands taken from this build): the monitor measures
# against the board.
readme_example() {
  local d=$TMP/readme rc=0
  mkdir -p "$d"
  awk '/^Without a board, the simulated board/ { f = 1; next } f && /^    / { sub(/^    /, ""); print; b = 1; next }
       f && b { exit }' "$ROOT/README.md" | sed -e "s|/tmp/|$d/|g" -e "s#^\(qxsim\|qxmon\) #$B/bin/\1 #" >"$d/example.sh"
  grep -q qxsim "$d/example.sh" && grep -q qxmon "$d/example.sh" || { echo "no example in the README:"; cat "$d/example.sh"; return 1; }
  (cd "$d" && timeout 60 bash -e example.sh) >"$d/out" 2>&1 || rc=$?
  [ "$rc" = 0 ] && grep -qE "^stopped after [0-9.]+ s: [0-9]+ measurements started, [1-9][0-9]* completed, 0 lost" "$d/out" ||
    { echo "exit $rc:"; tail -5 "$d/out"; return 1; }
}
check Docs.ReadmeSimulatorExampleRunsAsWritten readme_example

# The demo's lines have the columns of the README's sample lines: a
# measurement line and the closing line, numbers aside.
shape() { sed -E -e 's/-?[0-9A-F]+(\.[0-9]+)?/N/g' -e 's/ +/ /g' -e 's/^ //'; }
demo_lines() {
  local d=$TMP/demo sample want got
  sample=$(awk '/You should see one/ { f = 1; next } f && /^    / { print; b = 1; next } f && b { exit }' "$ROOT/README.md")
  [ "$(wc -l <<<"$sample")" = 2 ] || { echo "no sample lines in the README: $sample"; return 1; }
  sim_up "$d" --model || return 1
  cp "$ROOT/tools/demo/QX5120Prms.ini" "$d/"
  (cd "$d" && timeout 60 "$B/bin/qxmon" --lib "$B/lib/libqx5120.so" --port "$d/board" --rate 100 --seconds 1) >"$d/out" 2>&1
  sim_down
  want=$(head -1 <<<"$sample" | shape)
  got=$(grep -E '^ *[0-9.]+ +#' "$d/out" | shape | sort -u)
  [ -n "$got" ] && [ "$got" = "$want" ] || { echo "measurement lines: $got"; echo "README:            $want"; return 1; }
  want=$(tail -1 <<<"$sample" | shape)
  got=$(grep '^stopped after' "$d/out" | shape)
  [ "$got" = "$want" ] || { echo "closing line: $got"; echo "README:       $want"; return 1; }
}
check Docs.DemoLinesHaveTheReadmesColumns demo_lines

# ---- the live view's page: its rate is shown as docs/live-view.md says,
# the rate per second beside the period asked for.
live_view_rate() {
  local doc=$ROOT/docs/live-view.md js=$ROOT/tools/monitor/web/app.js
  grep -qE '`[0-9]+\.[0-9] /s \(asked: every [0-9]+ ms\)`' "$doc" || { echo "live-view.md shows no rate as the page does"; return 1; }
  grep -qF '" /s"' "$js" && grep -qF '" (asked: every " + setup.rateMs + " ms)"' "$js" ||
    { echo "the page shows its rate otherwise than live-view.md says"; return 1; }
  grep -qF '["measurement rate",' "$js" && grep -q 'The measurement rate' "$doc"
}
check Docs.LiveViewRateAsThePageShowsIt live_view_rate

checks_summary
