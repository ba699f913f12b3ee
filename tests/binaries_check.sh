#!/usr/bin/env bash
# Checks of the built binaries: the DLL is a 32-bit PE file exporting the ten
# functions and QXD_SetReportHandler under their plain names and importing only system DLLs; the
# Linux library exports the same eleven and nothing else; the DLL carries its
# version; the tools refuse bad options plainly, and a parameter file that
# one build's tool encrypts is read by the other build; then the monitor's
# checks and the installed package's (package_host/checks.sh). Prints a
# GoogleTest-style summary.
WIN=$(cd "$1" && pwd) NATIVE=$(cd "$2" && pwd)
TMP=$(mktemp -d)
cd "$(dirname "$0")" && HERE=$(pwd) && cd - >/dev/null
trap 'rm -rf "$TMP"' EXIT
export WINEPREFIX=${WINEPREFIX:-$WIN/../wine/prefix}
. "$HERE/testenv.sh"  # wine_run, board_up, board_down, check, qxsim_up, sim_ask
wine_() { wine_run "$@" 2> >(grep -v "wrong ELF class" >&2); }
EXPORTS="QXD_CreateTimer QXD_DeinitDevice QXD_DestroyTimer QXD_GetAccelerationData QXD_GetAccelerationDataF QXD_InitDevice QXD_RegisterCallback_INT QXD_ResetQX5120 QXD_RxData QXD_SetReportHandler QXD_TxData"
dump=$(i686-w64-mingw32-objdump -p "$WIN/bin/QX5120.dll")
pe32() { grep -q "Magic.*010b" <<<"$dump" && grep -q "i386" < <(i686-w64-mingw32-objdump -f "$WIN/bin/QX5120.dll"); }
dll_exports() {
  local got
  got=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/\[ *[0-9]+\]/{print $NF} on&&/^$/{exit}' <<<"$dump" | sort | tr '\n' ' ')
  [ "$got" = "$EXPORTS " ] || { echo "DLL exports: $got"; return 1; }
}
dll_imports() {
  local bad
  bad=$(grep "DLL Name:" <<<"$dump" | awk '{print toupper($3)}' | grep -v -E '^(KERNEL32|MSVCRT|ADVAPI32|SHELL32|SHLWAPI|VERSION|USER32)\.DLL$')
  [ -z "$bad" ] || { echo "unexpected imports: $bad"; return 1; }
}
dll_version() { strings -el "$WIN/bin/QX5120.dll" | grep -q "^ProductVersion$"; }
so_exports() {
  local got
  got=$(nm -D --defined-only "$NATIVE/lib/libqx5120.so" | awk '{print $3}' | sort | tr '\n' ' ')
  [ "$got" = "$EXPORTS " ] || { echo "shared library exports: $got"; return 1; }
}
check Package.DllIsPe32ForX86 pe32
check Package.DllExportsItsUnadornedNames dll_exports
check Package.DllImportsOnlySystemDlls dll_imports
check Package.DllHasAVersionResource dll_version
check Package.SharedLibraryExportsTheSameNames so_exports

# One line and a usage hint for a bad option; exit code 2.
refuses() {  # refuses PROGRAM ARGS...
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  [ "$rc" -eq 2 ] && grep -q "usage:" <<<"$out" && [ "$(grep -vc usage: <<<"$out")" -ge 1 ] || { echo "$out"; return 1; }
}
check Tools.SimulatorRefusesBadOptions refuses "$NATIVE/bin/qxsim" --bogus
check Tools.SimulatorRefusesBadNumbers refuses "$NATIVE/bin/qxsim" --link "$TMP/x" --reply-delay abc
check Tools.MonitorRefusesBadOptions refuses "$NATIVE/bin/qxmon" --rate -5
check Tools.ParamToolRefusesBadCommands refuses "$NATIVE/bin/qxparams" frobnicate
monitor_shows_report() {
  local out
  mkdir -p "$TMP/nullcom" && ln -sfn /dev/null "$TMP/nullcom/com7"
  out=$(QX_COM_DIR=$TMP/nullcom "$NATIVE/bin/qxmon" --lib "$NATIVE/lib/libqx5120.so" --port COM7 --seconds 1 2>&1)
  grep -q "report: QXCOM_Open : This port is not RS232-C." <<<"$out" || { echo "$out"; return 1; }
}
check Tools.MonitorShowsTheLibrarysReport monitor_shows_report
printf 'AO.x=12\nAO.y=-3\nAO.z=7\nAS.x=64\nAS.y=65\nAS.z=66\n' > "$TMP/plain.ini"
cross_read() {  # encrypt with one build's tool, check with the other's
  (cd "$TMP" && "$NATIVE/bin/qxparams" encrypt plain.ini native.enc >/dev/null) || return 1
  (cd "$TMP" && wine_ "$WIN/bin/qxparams.exe" check native.enc | tr -d '\r' | grep -q "all six calibration values are present") || return 1
  (cd "$TMP" && wine_ "$WIN/bin/qxparams.exe" encrypt plain.ini win.enc >/dev/null) || return 1
  (cd "$TMP" && "$NATIVE/bin/qxparams" check win.enc | grep -q "\[AS.y\] = 65") || return 1
  cmp -s "$TMP/native.enc" "$TMP/win.enc"
}
check Tools.EncryptedFilesCrossBetweenBuilds cross_read

# Both builds install into one prefix (the SDK), each with its own CMake
# package and pkg-config file, neither overwriting the other's.
SDK=$TMP/sdk
one_prefix() {
  local f
  cmake --install "$NATIVE" --prefix "$SDK" >/dev/null && cmake --install "$WIN" --prefix "$SDK" >/dev/null || return 1
  for f in bin/QX5120.dll bin/qxmon.exe bin/qxparams.exe lib/libQX5120.dll.a lib/QX5120.lib lib/libqx5120.so \
      bin/qxmon bin/qxsim bin/qxmon-wine lib/qx5120/wine/libfakemodem32.so include/qx5120.h; do
    [ -f "$SDK/$f" ] || { echo "no $f in the prefix"; return 1; }
  done
  grep -q 'libqx5120\.so' "$SDK"/lib/cmake/qx5120/qx5120Targets-*.cmake &&
    grep -q 'QX5120\.dll' "$SDK"/lib/cmake/qx5120-win32/qx5120Targets-*.cmake || { echo "the CMake packages"; return 1; }
  [ "$(PKG_CONFIG_PATH=$SDK/lib/pkgconfig pkg-config --libs-only-l qx5120 | xargs)" = "-lqx5120" ] &&
    [ "$(PKG_CONFIG_PATH=$SDK/lib/pkgconfig pkg-config --libs-only-l qx5120-win32 | xargs)" = "-lQX5120" ] ||
    { echo "the pkg-config files"; return 1; }
}
check Package.BothBuildsInstallIntoOnePrefix one_prefix
# The prefix builds a tiny C host for each build with find_package(qx5120).
host_of() {  # host_of BUILD_DIR TOOLCHAIN_ARGS...: the host's build folder
  local h=$TMP/host-$(basename "$1"); shift
  cmake -S "$HERE/package_host" -B "$h" -DCMAKE_PREFIX_PATH="$SDK" "$@" >/dev/null || return 1
  cmake --build "$h" >/dev/null || return 1
  echo "$h"
}
native_host() {
  local h
  h=$(host_of "$NATIVE") || return 1
  LD_LIBRARY_PATH=$SDK/lib "$h/host" | grep -q "init 0"
}
win_host() {
  local h
  h=$(host_of "$WIN" -DCMAKE_TOOLCHAIN_FILE="$HERE/../cmake/mingw-i686.cmake") || return 1
  cp "$SDK/bin/QX5120.dll" "$h/" && (cd "$h" && wine_ ./host.exe | tr -d '\r' | grep -q "init 0")
}
check Package.InstalledPackageBuildsANativeHost native_host
check Package.InstalledPackageBuildsAWindowsHost win_host
# Under Wine the reports reach the debugger output, as WINEDEBUG shows them.
debugstr() {
  (cd "$TMP/host-$(basename "$WIN")" && WINEDEBUG=-all,+debugstr wine_run ./host.exe 2>&1) |
    grep -q 'OutputDebugStringA "QXCOM_Open : The port number(0) is invalid.\\r\\n"'
}
check Package.ReportsGoToTheDebuggerOutputUnderWine debugstr
# A recording of the monitor against the board turns into a PNG picture.
record_and_plot() (  # a subshell: the board's settings stay in it
  local dir=$TMP/rec
  board_up "$dir" --model || return 1
  cp "$HERE/../tools/demo/QX5120Prms.ini" "$dir/"
  (cd "$dir" && "$NATIVE/bin/qxmon" --lib "$NATIVE/lib/libqx5120.so" --port COM5 --rate 20 \
    --seconds 2 --csv rec.csv >/dev/null 2>&1)
  board_down
  [ "$(wc -l < "$dir/rec.csv")" -gt 20 ] || { echo "too few measurements recorded"; return 1; }
  "$HERE/../tools/plot/qxplot.sh" "$dir/rec.csv" "$dir/rec.png" >/dev/null 2>&1 || return 1
  [ "$(head -c 8 "$dir/rec.png" | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ]
)
check Tools.MonitorRecordingTurnsIntoAPng record_and_plot
# The monitor against the simulated board, on both builds.
. "$HERE/monitor_checks.sh"
# The installed package and ./run's front door (its Ctrl-C check ends Wine: last).
. "$HERE/package_host/checks.sh"
checks_summary
