#!/bin/sh
# Turns a monitor recording (qxmon --csv) into a PNG plot with gnuplot: the
# four measurement data bytes above, the acceleration below, on one time axis.
#   qxplot.sh [--counts] RECORDING.csv PICTURE.png|PICTURE.svg
# Columns are found by their names in the first line, so recordings with or
# without the wall-clock column "time" (and "kind", "reply_ms") both work.
# A lost measurement, or an event row (the line lost, a reconnect), breaks
# the lines: none is drawn across it. The acceleration is in m/s^2, or in
# raw counts with --counts and whenever every m/s^2 value is 0 (a recording
# made without a calibration). A picture named .svg is drawn as SVG.
set -eu
VERSION=1.0.0  # the library's (QX5120_VERSION_STRING)
if [ $# -eq 1 ] && [ "$1" = --version ]; then echo "qxplot.sh $VERSION"; exit 0; fi
usage() { echo "usage: qxplot.sh [--counts] RECORDING.csv PICTURE.png|PICTURE.svg" >&2; exit 2; }
counts=0
[ "${1:-}" = --counts ] && { counts=1; shift; }
[ $# -eq 2 ] || usage
rec=$1 out=$2
fail() { echo "qxplot: $*" >&2; exit 1; }

[ -f "$rec" ] && [ -r "$rec" ] || fail "cannot read $rec"
# The picture's folder must exist and take a new file; the picture is drawn
# aside and copied there only once gnuplot has succeeded.
dir=$(dirname -- "$out")
[ ! -d "$out" ] || fail "cannot write $out: it is a folder"
[ -d "$dir" ] || fail "cannot write $out: no folder $dir"
if [ -e "$out" ]; then [ -w "$out" ] || fail "cannot write $out: permission denied"
else [ -w "$dir" ] || fail "cannot write $out: permission denied"; fi
command -v gnuplot >/dev/null || fail "gnuplot is needed (apt-get install gnuplot-nox)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxplot.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# One row per recorded line: t, the four data bytes, the three accelerations
# in m/s^2 (NaN where the line has none), 1 for a lost measurement, and the
# three accelerations in counts; a blank line before a lost measurement or an
# event, where gnuplot breaks its lines. The summary line gives the counts
# of rows, the time span, the first wall-clock time and whether any m/s^2
# value is not 0.
summary=$(awk -F, -v data="$tmp/data" -v counts="$counts" '
  { sub(/\r$/, "") }
  NR == 1 {
    for (i = 1; i <= NF; i++) col[$i] = i
    split("t d1 d2 d3 d4 ax_ms2 ay_ms2 az_ms2 ax ay az", need, " ")
    n = counts ? 11 : 8
    for (k = 1; k <= n; k++) if (!(need[k] in col)) { print "bad " need[k]; bad = 1; exit }
    next
  }
  $col["t"] !~ /^[0-9.]+$/ { next }
  {
    t = $col["t"] + 0
    if (rows == 0) { t0 = t; start = ("time" in col) ? $col["time"] : "" }
    t1 = t; rows++
    lost = ("kind" in col) && $col["kind"] == "lost"
    event = ("kind" in col) && $col["kind"] == "event" || ("event" in col) && $col["event"] != ""
    line = $col["t"]
    for (k = 2; k <= 11; k++) {
      v = (need[k] in col) ? $col[need[k]] : ""
      if (k == 9) line = line " " lost
      line = line " " (v == "" ? "NaN" : v)
      if (v != "" && k <= 5) hasdata = 1
      if (v != "" && k > 5 && k <= 8) { hasaccel = 1; if (v + 0 != 0) ms2 = 1 }
    }
    if ((lost || event) && rows > 1) print "" > data
    nlost += lost; ndata += hasdata; naccel += hasaccel; hasdata = hasaccel = 0
    print line > data
  }
  END {
    if (bad) exit
    if (NR == 0) print "empty"
    else printf "ok %d %d %d %d %d %s %s %s\n", rows, ndata, naccel, nlost, ms2, t0, t1, start
  }
' "$rec") || fail "cannot read $rec"
set -- $summary
case ${1:-} in
  ok) ;;
  bad) fail "$rec is not a monitor recording: its first line has no column $2" ;;
  *) fail "$rec is empty" ;;
esac
rows=$2 ndata=$3 naccel=$4 nlost=$5 ms2=$6
[ "$ndata" -gt 0 ] || [ "$naccel" -gt 0 ] || fail "$rec holds no measurements"
t0=$7 t1=$8 start=${9:-}
# Without a calibration every m/s^2 value is 0: the counts say more.
why_counts=""
if [ "$counts" = 0 ] && [ "$naccel" -gt 0 ] && [ "$ms2" = 0 ] && head -1 "$rec" | tr -d '\r' | tr , '\n' | grep -qx az; then
  counts=1 why_counts=" (acceleration in counts: every m/s^2 value is 0, as without a calibration)"
fi
if [ "$counts" = 1 ]; then accel_cols="10 11 12" accel_unit="counts"; else accel_cols="6 7 8" accel_unit="m/s²"; fi
set -- $accel_cols
ax=$1 ay=$2 az=$3
case $out in
  *.svg|*.SVG) terminal='svg noenhanced size 1100,760 font ",10"' ;;
  *) terminal='pngcairo noenhanced size 1100,760 font ",10"' ;;
esac
# The time axis starts at 0 unless the recording starts well after it; a
# recording of one instant still gets a second.
set -- $(awk -v a="$t0" -v b="$t1" 'BEGIN { if (a <= (b - a) * 0.05) a = 0; if (b <= a) b = a + 1; print a, b }')
tmin=$1 tmax=$2

name=$(basename -- "$rec" | sed "s/'/''/g")
if [ -n "$start" ]; then when="started $start"; else when="start time not in the recording"; fi

nodata_label=""
[ "$ndata" -gt 0 ] || nodata_label="set label 1 'no data bytes in this recording' at graph 0.5, 0.5 center"
noaccel_label=""
[ "$naccel" -gt 0 ] || noaccel_label="set label 1 'no acceleration in this recording' at graph 0.5, 0.5 center; set yrange [-10:10]"
lost_series=""
[ "$nlost" -eq 0 ] || lost_series=", '' using 1:(column(9) == 1 ? 0 : NaN) with points pt 2 ps 1.5 lc rgb 'red' title 'lost measurement'"

if ! gnuplot >"$tmp/gnuplot.log" 2>&1 <<GP; then
set encoding utf8
set terminal $terminal
set output '$tmp/picture'
set datafile missing "NaN"
set multiplot layout 2,1 margins 0.08,0.78,0.08,0.90 spacing 0,0.06 \
  title '$name, $when ($rows rows)' font ",12"
set key outside right top
set grid
set xrange [$tmin:$tmax]
set format x ""
set ylabel "data byte"
set yrange [-8:263]
set ytics 0, 32, 255
$nodata_label
plot '$tmp/data' using 1:2 with lines title "data byte 1 (0xC1)", \
     '' using 1:3 with lines title "data byte 2 (0xC2)", \
     '' using 1:4 with lines title "data byte 3 (0xC3)", \
     '' using 1:5 with lines title "data byte 4 (0xC4)"$lost_series
unset label 1
set format x "%g"
set xlabel "time since the start (s)"
set ylabel "acceleration ($accel_unit)"
set autoscale y
set ytics autofreq
$noaccel_label
plot '$tmp/data' using 1:$ax with lines title "acceleration x", \
     '' using 1:$ay with lines title "acceleration y", \
     '' using 1:$az with lines title "acceleration z"
unset multiplot
GP
  fail "gnuplot failed: $(grep -v '^ *\^* *$' "$tmp/gnuplot.log" | tail -1)"
fi
err=$( { cat "$tmp/picture" >"$out"; } 2>&1 ) || fail "cannot write $out: ${err##*: }"
echo "wrote $out$why_counts"
