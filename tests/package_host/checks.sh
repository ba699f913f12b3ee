# Checks of the installed package and of ./run's front door, sourced by
# binaries_check.sh after its own checks, which have installed both builds
# into one prefix, $SDK, and recorded $TMP/rec/rec.csv:
# pkg-config after an install to a prefix, the stripped libraries and their
# debug files, the installed monitor's default library, the documents, an
# MSVC-ABI host linked against QX5120.lib and run under Wine, the plot
# script's refusals and its reading of columns by name, ./run's usage errors,
# and Ctrl-C of the Windows demo (last: the demo ends the Wine server).
PK=$TMP/package
PK_ROOT=$(cd "$HERE/.." && pwd)
PK_NATIVE=$SDK
PK_WIN=$SDK
PK_DOS=${WINEPREFIX:-$HOME/.wine}/dosdevices
PK_PLOT=$PK_ROOT/tools/plot/qxplot.sh
mkdir -p "$PK"

# ---- a simulated board on COM5 for the Windows programs (dosdevices)
PK_SIM="" PK_CTL=""
pk_sim_up() {  # pk_sim_up DIR [qxsim options]
  local d=$1; shift
  rm -rf "$d"; mkdir -p "$d"
  qxsim_up "$d/ready" "$d/sim.log" "$d/sim.log" "$NATIVE/bin/qxsim" --link "$d/board" "$@" || return 1
  PK_SIM=$QXSIM_PID PK_CTL=$QXSIM_PORT
  mkdir -p "$PK_DOS" && ln -sfn "$d/board" "$PK_DOS/com5"
}
pk_sim_down() { [ -n "$PK_SIM" ] && kill "$PK_SIM" 2>/dev/null && wait "$PK_SIM" 2>/dev/null; PK_SIM=""; }
pk_ctl() { sim_ask "$PK_CTL" "$1"; }  # pk_ctl COMMAND: prints the board's one-line answer

# ---- pkg-config: the flags name the prefix the package lies in, also after
# the tree is moved, and they build and link a host.
pk_pkgconfig() {
  local moved=$PK/moved-prefix p flags
  rm -rf "$moved"; cp -a "$PK_NATIVE" "$moved"
  for p in "$PK_NATIVE" "$moved"; do
    flags=$(PKG_CONFIG_PATH=$p/lib/pkgconfig pkg-config --cflags --libs qx5120) || return 1
    set -- $flags
    [ $# -eq 3 ] && [ "${1:0:2}" = -I ] && [ "${2:0:2}" = -L ] && [ "$3" = -lqx5120 ] || { echo "flags: $flags"; return 1; }
    [ "$(cd "${1#-I}" && pwd -P)" = "$(cd "$p/include" && pwd -P)" ] &&
      [ "$(cd "${2#-L}" && pwd -P)" = "$(cd "$p/lib" && pwd -P)" ] || { echo "flags of $p: $flags"; return 1; }
    # shellcheck disable=SC2086
    ${CC:-cc} -o "$p/host" "$HERE/package_host/host.c" $flags || return 1
    LD_LIBRARY_PATH=$p/lib "$p/host" | grep -q "^init 0" || return 1
  done
}
check Package.PkgConfigGivesTheFoldersOfItsOwnPrefix pk_pkgconfig

# ---- the installed library carries no debug sections and names its debug
# file, which stays beside the build's library, matches it (CRC) and maps an
# export to its source; `--component debug` installs that file beside it.
pk_stripped() {  # pk_stripped INSTALLED BUILT TOOL_PREFIX SYMBOL BUILD_DIR PREFIX
  local inst=$1 built=$2 tp=$3 sym=$4 b=$5 p=$6 dbg=$2.debug name crc want addr src
  "${tp}objdump" -h "$inst" | grep -q " \.debug_" && { echo "$inst has debug sections"; return 1; }
  "${tp}objdump" -h "$dbg" | grep -q " \.debug_info" || { echo "$dbg has no debug information"; return 1; }
  "${tp}objcopy" --dump-section .gnu_debuglink="$PK/link" "$inst" "$PK/scratch" || return 1
  name=$(tr '\0' '\n' <"$PK/link" | head -1)
  crc=$(tail -c 4 "$PK/link" | od -An -tx1 | tr -d ' \n')
  want=$(gzip -c "$dbg" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')  # gzip's trailer holds the CRC-32
  [ "$name" = "$(basename "$dbg")" ] && [ "$crc" = "$want" ] || { echo "debug link $name $crc, want $(basename "$dbg") $want"; return 1; }
  addr=$("${tp}nm" "$dbg" | awk -v s="$sym" '$3 == s { print $1 }')
  src=$("${tp}addr2line" -e "$dbg" "0x$addr")
  [[ $src == */driver/driver.cpp:* ]] || { echo "$sym at 0x$addr maps to $src"; return 1; }
  cmake --install "$b" --prefix "$p" --component debug >/dev/null && [ -f "$(dirname "$inst")/$name" ]
}
# The debug component goes to copies of the installed prefixes.
pk_both_stripped() {
  local n=$PK/debug-native w=$PK/debug-win
  rm -rf "$n" "$w"; cp -a "$PK_NATIVE" "$n" && cp -a "$PK_WIN" "$w" || return 1
  pk_stripped "$n/lib/libqx5120.so.1.0.0" "$NATIVE/lib/libqx5120.so.1.0.0" "" QXD_InitDevice "$NATIVE" "$n" &&
    pk_stripped "$w/bin/QX5120.dll" "$WIN/bin/QX5120.dll" i686-w64-mingw32- _QXD_InitDevice "$WIN" "$w"
}
check Package.InstalledLibrariesAreStrippedAndLinkTheirDebugFiles pk_both_stripped

# ---- the installed monitor loads the installed library without --lib: the
# library's report about a port that is not a serial line shows it did.
pk_monitor_default() {
  local out
  mkdir -p "$PK/mon/dev" && ln -sfn /dev/null "$PK/mon/dev/com7" && ln -sfn /dev/null "$PK_DOS/com7" || return 1
  out=$(cd "$PK/mon" && QX_COM_DIR=$PK/mon/dev timeout 60 "$PK_NATIVE/bin/qxmon" --port COM7 --seconds 1 2>&1)
  grep -q "QXCOM_Open : This port is not RS232-C." <<<"$out" || { echo "native: $out"; return 1; }
  out=$(cd "$PK/mon" && timeout 60 env LD_PRELOAD="$NATIVE/lib/libfakemodem32.so" wine "$PK_WIN/bin/qxmon.exe" \
    --port COM7 --seconds 1 2>&1 | tr -d '\r')
  grep -q "QXCOM_Open : This port is not RS232-C." <<<"$out" || { echo "win32: $out"; return 1; }
}
check Package.InstalledMonitorFindsTheInstalledLibrary pk_monitor_default

# ---- the plot script and the documents; the README's links hold.
pk_docs() {
  local p doc link
  for p in "$PK_NATIVE" "$PK_WIN"; do
    [ -x "$p/bin/qxplot.sh" ] || { echo "no $p/bin/qxplot.sh"; return 1; }
    doc=$p/share/doc/qx5120
    [ -f "$doc/README.md" ] && [ -f "$doc/docs/host-guide.md" ] || { echo "no documents in $doc"; return 1; }
    for link in $(grep -o '](docs/[^)]*)' "$doc/README.md" | sed 's/^](//; s/)$//'); do
      [ -f "$doc/$link" ] || { echo "$doc/README.md links to a missing $link"; return 1; }
    done
  done
}
check Package.InstalledPlotScriptAndDocuments pk_docs

# ---- a host in the MSVC ABI (clang, lld-link under its default /SAFESEH)
# links QX5120.lib, calls every export against the board under Wine, gets
# both records by value and keeps its stack.
pk_msvc_host() {
  local d=$PK/msvc out rc=0 reg
  rm -rf "$d"; mkdir -p "$d"
  clang --target=i686-pc-windows-msvc -O2 -ffreestanding -Wall -Wextra -Werror -I"$PK_WIN/include" \
    -c "$HERE/package_host/msvc_host.c" -o "$d/host.obj" || return 1
  llvm-dlltool -m i386 -k -d "$HERE/package_host/kernel32.def" -l "$d/kernel32.lib" || return 1
  lld-link /nologo /entry:start /subsystem:console /nodefaultlib "/out:$d/host.exe" "$d/host.obj" \
    "$PK_WIN/lib/QX5120.lib" "$d/kernel32.lib" || return 1
  cp "$PK_WIN/bin/QX5120.dll" "$PK_ROOT/tools/demo/QX5120Prms.ini" "$d/" || return 1
  pk_sim_up "$d/sim" || return 1
  [ "$(pk_ctl "accel 32 -64 16")" = ok ] && [ "$(pk_ctl "data 11223344")" = ok ] || { pk_sim_down; return 1; }
  out=$(cd "$d" && timeout 60 env LD_PRELOAD="$NATIVE/lib/libfakemodem32.so" wine ./host.exe 2>"$d/stderr" | tr -d '\r') ||
    rc=$?
  reg=$(pk_ctl "getreg E1")
  pk_sim_down
  local want
  want=$(cat "$HERE/package_host/msvc_host.out")  # what the host prints on that board
  [ "$rc" -eq 0 ] && [ "$out" = "$want" ] && [ "$reg" = "ok AB" ] ||
    { echo "exit $rc, board's E1: $reg"; diff <(echo "$want") <(echo "$out"); grep -v "wrong ELF" "$d/stderr" | head; return 1; }
}
check Package.MsvcHostLinksQX5120LibAndRunsUnderWine pk_msvc_host

# ---- the plot script: a recording it cannot use or a picture it cannot
# write gives one line, exit code 1, nothing on standard output and no file.
pk_plot_refusals() {
  local d=$PK/plot rec=$TMP/rec/rec.csv line r p msg out rc
  mkdir -p "$d"; : >"$d/empty.csv"; head -1 "$rec" >"$d/header.csv"; printf 'a,b\n1,2\n' >"$d/other.csv"
  while IFS='|' read -r r p msg; do
    rc=0; out=$("$PK_PLOT" "$r" "$p" 2>"$d/err") || rc=$?
    [ "$rc" -eq 1 ] && [ -z "$out" ] && [ "$(cat "$d/err")" = "$msg" ] || { echo "$r $p: exit $rc, $out"; cat "$d/err"; return 1; }
    [[ $p != "$d"/*.png ]] || [ ! -e "$p" ] || { echo "$p was left behind"; return 1; }
  done <<EOF
$d/empty.csv|$d/empty.png|qxplot: $d/empty.csv is empty
$d/header.csv|$d/header.png|qxplot: $d/header.csv holds no measurements
$d/other.csv|$d/other.png|qxplot: $d/other.csv is not a monitor recording: its first line has no column t
$d/none.csv|$d/none.png|qxplot: cannot read $d/none.csv
$rec|$d/no/such/folder.png|qxplot: cannot write $d/no/such/folder.png: no folder $d/no/such
$rec|$d|qxplot: cannot write $d: it is a folder
$rec|/dev/full|qxplot: cannot write /dev/full: No space left on device
EOF
}
check Tools.PlotRefusesBadRecordingsAndPicturesInOneLine pk_plot_refusals

# ---- columns are read by name: the recording with its columns reordered,
# or with CR LF line ends (the Windows monitor's), gives the same picture;
# the older layout without the wall-clock column is plotted too.
pk_plot_columns() {
  local d=$PK/plot-columns rec=$TMP/rec/rec.csv
  mkdir -p "$d/reordered" "$d/crlf" "$d/old"
  "$PK_PLOT" "$rec" "$d/rec.png" >/dev/null || return 1
  awk -F, -v OFS=, '{ s = $NF; for (i = NF - 1; i >= 1; i--) s = s OFS $i; print s }' "$rec" >"$d/reordered/rec.csv"
  sed 's/$/\r/' "$rec" >"$d/crlf/rec.csv"
  awk -F, -v OFS=, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i != "time" && $i != "kind" && $i != "reply_ms" && $i != "event") keep[++n] = i }
    { s = $keep[1]; for (k = 2; k <= n; k++) s = s OFS $keep[k]; print s }' "$rec" >"$d/old/rec.csv"
  head -1 "$d/old/rec.csv" | grep -qx "t,status,d1,d2,d3,d4,ax,ay,az,ax_ms2,ay_ms2,az_ms2" || { head -1 "$d/old/rec.csv"; return 1; }
  local v
  for v in reordered crlf old; do "$PK_PLOT" "$d/$v/rec.csv" "$d/$v/rec.png" >/dev/null || return 1; done
  cmp "$d/rec.png" "$d/reordered/rec.png" && cmp "$d/rec.png" "$d/crlf/rec.png" &&
    [ "$(head -c 8 "$d/old/rec.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ]
}
check Tools.PlotReadsColumnsByName pk_plot_columns

# ---- ./run: a bad or incomplete option gives one usage line and exit code
# 2 before anything is installed or built; --help gives the usage and 0.
pk_run_usage() {
  local args want out err rc
  while IFS='|' read -r args want; do
    rc=0
    # shellcheck disable=SC2086
    out=$("$PK_ROOT/run" $args 2>"$PK/run.err") || rc=$?
    err=$(cat "$PK/run.err")
    [ "$rc" -eq 2 ] && [ -z "$out" ] && [ "$(wc -l <"$PK/run.err")" -eq 1 ] && [[ $err == $want* ]] &&
      [[ $err == *"usage: ./run"* ]] || { echo "./run $args: exit $rc: $out$err"; return 1; }
  done <<'EOF'
demo --seconds|demo: --seconds wants a value
demo --seconds soon|demo: --seconds wants a whole number, not 'soon'
demo --rate|demo: --rate wants a value
demo --native --loud|demo: unknown option '--loud'
demo --native --x64|demo: --x64 is the x64 DLL under Wine, not the Linux library
fuzz --seconds|fuzz: --seconds wants a whole number
install|install: give the prefix
install a b|install: give the prefix
test --sanitize=memory|test: unknown option '--sanitize=memory'
frobnicate|usage: ./run
|usage: ./run
EOF
  rc=0; out=$("$PK_ROOT/run" --help 2>"$PK/run.err") || rc=$?
  [ "$rc" -eq 0 ] && [[ $out == "usage: ./run demo"* ]] && [ ! -s "$PK/run.err" ] || { echo "--help: exit $rc: $out"; return 1; }
}
check Run.UsageErrorsGiveOneLineAndExitCode2 pk_run_usage

# ---- the version: the installed header's macros, the DLL's version
# resource and every installed tool's --version say the same.
pk_versions() {
  local h=$PK_NATIVE/include/qx5120.h v major minor patch t got
  major=$(awk '$2 == "QX5120_VERSION_MAJOR" { print $3 }' "$h")
  minor=$(awk '$2 == "QX5120_VERSION_MINOR" { print $3 }' "$h")
  patch=$(awk '$2 == "QX5120_VERSION_PATCH" { print $3 }' "$h")
  v=$major.$minor.$patch
  [[ $v =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] && grep -q "^#define QX5120_VERSION_STRING \"$v\"$" "$h" ||
    { echo "the header's version macros: '$v'"; return 1; }
  # The resource's fixed part holds the numbers; its strings the text.
  got=$(strings -el "$PK_WIN/bin/QX5120.dll" | grep -A1 -x ProductVersion | tail -1)
  [ "$got" = "$v" ] || { echo "the DLL's ProductVersion is '$got', the header's $v"; return 1; }
  for t in qxmon qxsim qxparams qxplot.sh qxmon-wine; do
    got=$("$PK_NATIVE/bin/$t" --version) && [ "$got" = "$t $v" ] || { echo "$t --version: $got"; return 1; }
  done
  for t in qxmon qxparams; do
    got=$(wine_run "$PK_WIN/bin/$t.exe" --version 2>/dev/null | tr -d '\r') && [ "$got" = "$t $v" ] ||
      { echo "$t.exe --version: $got"; return 1; }
  done
}
check Package.VersionMacrosMatchTheDllAndEveryToolsVersion pk_versions

# ---- the installed documents name installed paths, not the build tree's:
# no path into a build folder, no command that starts in the source tree.
pk_docs_paths() {
  local found
  found=$(grep -rnE 'build/(native|win32)/|^    (\./)?(build|tools|tests)/' "$PK_NATIVE/share/doc/qx5120") &&
    { echo "$found"; return 1; }
  return 0
}
check Package.InstalledDocumentsNameInstalledPaths pk_docs_paths

# ---- the installed qxmon-wine, with nothing set, finds the installed
# qxmon.exe and the modem-line preload, and monitors the board.
pk_wrapper() {
  local d=$PK/wrapper out rc=0
  rm -rf "$d"; mkdir -p "$d"
  cp "$PK_ROOT/tools/demo/QX5120Prms.ini" "$d/" && pk_sim_up "$d/sim" || return 1
  out=$(cd "$d" && timeout 60 env -u QXMON_EXE -u QX_FAKEMODEM "$PK_NATIVE/bin/qxmon-wine" "$d/sim/board" \
    --rate 50 --seconds 1 --status 0 2>&1 | tr -d '\r') || rc=$?
  pk_sim_down
  [ "$rc" -eq 0 ] && grep -q "preloading $PK_NATIVE/bin/../lib/qx5120/wine/libfakemodem32.so" <<<"$out" &&
    grep -q "^library .*QX5120.dll" <<<"$out" && grep -q "stopped after .* 0 lost" <<<"$out" ||
    { echo "exit $rc: $out" | tail -8; return 1; }
}
check Package.InstalledWrapperFindsTheInstalledMonitor pk_wrapper

# ---- the sample host the package ships, built with MinGW against the
# prefix, measures with the board under Wine.
pk_sample_host() {
  local d=$PK/sample out rc=0
  rm -rf "$d"
  cmake -S "$PK_WIN/share/doc/qx5120/examples" -B "$d" -DCMAKE_TOOLCHAIN_FILE="$PK_ROOT/cmake/mingw-i686.cmake" \
    -DCMAKE_PREFIX_PATH="$PK_WIN" >"$PK/sample.log" 2>&1 && cmake --build "$d" >>"$PK/sample.log" 2>&1 ||
    { tail -20 "$PK/sample.log"; return 1; }
  cp "$PK_ROOT/tools/demo/QX5120Prms.ini" "$d/" && pk_sim_up "$d/sim" || return 1
  [ "$(pk_ctl "accel 32 -64 16")" = ok ] && [ "$(pk_ctl "data 11223344")" = ok ] || { pk_sim_down; return 1; }
  out=$(cd "$d" && timeout 60 env LD_PRELOAD="$NATIVE/lib/libfakemodem32.so" wine ./qxhost.exe COM5 2>/dev/null | tr -d '\r') ||
    rc=$?
  pk_sim_down
  local m="status 01, data 11 22 33 44, acceleration 4.903 -9.807 2.452 m/s^2"
  local want="QX5120 driver $(awk '$2 == "QX5120_VERSION_STRING" { gsub(/"/, "", $3); print $3 }' "$PK_WIN/include/qx5120.h") (header), port COM5
measurement 1: $m
measurement 2: $m
measurement 3: $m
measurement 4: $m
measurement 5: $m
device down"
  [ "$rc" -eq 0 ] && [ "$out" = "$want" ] || { echo "exit $rc"; diff <(echo "$want") <(echo "$out"); return 1; }
  # On a port that no board is on, it prints the library's reason.
  out=$(cd "$d" && timeout 60 wine ./qxhost.exe COM9 2>/dev/null | tr -d '\r'; echo "exit ${PIPESTATUS[0]}")
  [ "$(sed -n 2,4p <<<"$out")" = "report: QXCOM_Open : CreateFile (0x2): File not found.
cannot bring the device up on COM9
exit 1" ] || { echo "COM9: $out"; return 1; }
}
check Package.SampleHostBuildsWithMinGWAndMeasuresUnderWine pk_sample_host

# ---- Ctrl-C in the terminal of the Windows demo reaches the monitor, which
# stops cleanly and prints its closing line; the board outlives it.
pk_ctrl_c() {
  local d=$PK/ctrl-c w pid i
  rm -rf "$d"; mkdir -p "$d"; mkfifo "$d/keys"
  # A job started with & ignores SIGINT, and so would everything in the
  # demo's terminal: give the terminal's programs the default, as a shell does.
  QX_BUILD_DIR=$(dirname "$WIN") env --default-signal=INT script -qfec "$PK_ROOT/run demo --seconds 600" "$d/terminal" <"$d/keys" >/dev/null 2>&1 &
  pid=$!
  exec {w}>"$d/keys"
  # Ctrl-C once the monitor has been measuring for a while (ten measurements).
  for i in $(seq 1 600); do grep -q "#10 .*status=01" "$d/terminal" 2>/dev/null && break; sleep 0.5; done
  grep -q "#10 .*status=01" "$d/terminal" || echo "not ten measurements within 300 s"
  printf '\003' >&"$w"
  for i in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  exec {w}>&-
  if kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid"; echo "the demo did not end after Ctrl-C"; return 1; fi
  wait "$pid"
  grep -q "stopped after" "$d/terminal" && ! grep -q "report:" "$d/terminal" ||
    { tail -5 "$d/terminal"; return 1; }
}
check Run.CtrlCOfTheWindowsDemoGivesTheMonitorsClosingLine pk_ctrl_c
