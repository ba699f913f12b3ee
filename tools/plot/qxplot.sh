#!/bin/sh
# Turns a monitor recording (qxmon --csv) into a PNG plot of the four data
# bytes and the acceleration over time, with gnuplot.
#   qxplot.sh RECORDING.csv PICTURE.png
set -eu
if [ $# -ne 2 ]; then
  echo "usage: qxplot.sh RECORDING.csv PICTURE.png" >&2
  exit 2
fi
[ -r "$1" ] || { echo "qxplot: cannot read $1" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "qxplot: gnuplot is needed (apt-get install gnuplot-nox)" >&2; exit 1; }
gnuplot <<GP
set datafile separator ","
set terminal pngcairo size 1000,700
set output "$2"
set multiplot layout 2,1 title "QX5120 monitor recording"
set key outside right
set grid
set ylabel "data byte"
set yrange [0:255]
plot "$1" using 1:4 skip 1 with lines title "0xC1", \
     "" using 1:5 skip 1 with lines title "0xC2", \
     "" using 1:6 skip 1 with lines title "0xC3", \
     "" using 1:7 skip 1 with lines title "0xC4"
set xlabel "time (s)"
set ylabel "acceleration (m/s^2)"
set autoscale y
plot "$1" using 1:11 skip 1 with lines title "x", \
     "" using 1:12 skip 1 with lines title "y", \
     "" using 1:13 skip 1 with lines title "z"
unset multiplot
GP
echo "wrote $2"
