#!/usr/bin/env bash
# Checks of the SDK as a host developer meets it, with the Linux, x86 and x64
# builds installed into one prefix: both architectures side by side, the
# DLLs' symbols (QX5120.pdb named by a CodeView entry), the CMake package
# generated and built by CMake with clang-cl and lld-link in every
# configuration and with single- and multi-configuration generators for
# both sizes, run under Wine; the package turning down a host of the other
# size; MinGW hosts of both sizes; the simulation build's target. Usage:
# sdk_check.sh WIN32_BUILD WIN64_BUILD NATIVE_BUILD. Prints a
# GoogleTest-style summary.
WIN=$(cd "$1" && pwd) WIN64=$(cd "$2" && pwd) NATIVE=$(cd "$3" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export WINEPREFIX=${WINEPREFIX:-$WIN/../wine/prefix}
PREFIX32=$WINEPREFIX PREFIX64=${QX_WINEPREFIX64:-$WIN64/../wine/prefix64}
. "$HERE/testenv.sh"  # wine_ready, check
# wine_of BITS COMMAND...: under the prefix of that size, without the
# harness's board or preload (the hosts here use the simulation DLL).
wine_of() {
  local bits=$1; shift
  if [ "$bits" = 64 ]; then
    WINEPREFIX=$PREFIX64 WINEARCH=win64 "$@"
  else
    WINEPREFIX=$PREFIX32 WINEARCH=win32 "$@"
  fi
}
unset QX_SIM_CONTROL QX_COM_DIR LD_PRELOAD QX_SIM_LISTEN QX_SIM_LISTEN_FILE QX_TRACE
export QX_SIM_SETUP="accel 32 -64 16; data 11223344"
wine_of 32 wine_ready && wine_of 64 wine_ready || { echo "no Wine prefix"; exit 1; }

SDK=$TMP/sdk
install_all() {  # install_all PREFIX BUILD...
  local p=$1 b; shift
  for b in "$@"; do cmake --install "$b" --prefix "$p" >/dev/null || return 1; done
}

# ---- both architectures in one prefix: x86 in bin/ and lib/, x64 in
# bin/x64/ and lib/x64/, each with its import libraries, PDB, tools,
# simulation DLL, CMake package and pkg-config names.
layout() {
  local f p want
  install_all "$SDK" "$NATIVE" "$WIN" "$WIN64" || return 1
  for f in bin/QX5120.dll bin/QX5120.pdb bin/qxmon.exe bin/qxparams.exe lib/QX5120.lib lib/libQX5120.dll.a \
      lib/qx5120/sim/QX5120.dll lib/cmake/qx5120-win32/qx5120Config.cmake \
      bin/x64/QX5120.dll bin/x64/QX5120.pdb bin/x64/qxmon.exe bin/x64/qxparams.exe lib/x64/QX5120.lib \
      lib/x64/libQX5120.dll.a lib/x64/qx5120/sim/QX5120.dll lib/cmake/qx5120-win64/qx5120Config.cmake \
      lib/libqx5120.so lib/qx5120/sim/libqx5120.so lib/qx5120/wine/libfakemodem64.so include/qx5120.h \
      share/doc/qx5120/examples/QX5120Prms.ini share/doc/qx5120/examples/CMakeLists.txt; do
    [ -f "$SDK/$f" ] || { echo "no $f in the prefix"; return 1; }
  done
  while read -r p want; do
    got=$(PKG_CONFIG_PATH=$SDK/lib/pkgconfig pkg-config --libs "$p" | xargs) || return 1
    [ "$got" = "$want" ] || { echo "pkg-config $p: '$got', want '$want'"; return 1; }
  done <<EOF
qx5120 -L$SDK/lib/pkgconfig/../../lib -lqx5120
qx5120-sim -L$SDK/lib/pkgconfig/../../lib/qx5120/sim -lqx5120
qx5120-win32 -L$SDK/lib/pkgconfig/../../lib -lQX5120
qx5120-win32-sim -L$SDK/lib/pkgconfig/../../lib/qx5120/sim -lQX5120
qx5120-win64 -L$SDK/lib/pkgconfig/../../lib/x64 -lQX5120
qx5120-win64-sim -L$SDK/lib/pkgconfig/../../lib/x64/qx5120/sim -lQX5120
EOF
}
check Sdk.PrefixHoldsBothArchitecturesSideBySide layout

# ---- each DLL is its architecture's, with the exports of the
# module-definition file under their plain names, and the same on both.
exports_of() {
  x86_64-w64-mingw32-objdump -p "$1" |
    awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/\[ *[0-9]+\]/{print $NF} on&&/^$/{exit}' | sort | tr '\n' ' '
}
architectures() {
  local want dll
  want=$(awk '/^EXPORTS/{on=1;next} on&&NF&&$1!~/^;/{print $1}' "$ROOT/driver/qx5120.def" | sort | tr '\n' ' ')
  [ -n "$want" ] || { echo "no exports in qx5120.def"; return 1; }
  x86_64-w64-mingw32-objdump -p "$SDK/bin/QX5120.dll" | grep -q "Magic.*010b" &&
    x86_64-w64-mingw32-objdump -f "$SDK/bin/QX5120.dll" | grep -q "architecture: i386," ||
    { echo "bin/QX5120.dll is not a 32-bit x86 DLL"; return 1; }
  x86_64-w64-mingw32-objdump -p "$SDK/bin/x64/QX5120.dll" | grep -q "Magic.*020b" &&
    x86_64-w64-mingw32-objdump -f "$SDK/bin/x64/QX5120.dll" | grep -q "architecture: i386:x86-64," ||
    { echo "bin/x64/QX5120.dll is not an x64 DLL"; return 1; }
  for dll in bin/QX5120.dll bin/x64/QX5120.dll lib/qx5120/sim/QX5120.dll lib/x64/qx5120/sim/QX5120.dll; do
    [ "$(exports_of "$SDK/$dll")" = "$want" ] || { echo "$dll exports $(exports_of "$SDK/$dll"), want $want"; return 1; }
  done
  # The x64 import library's members are x64 (with i386 ones lld-link cannot resolve the imports).
  x86_64-w64-mingw32-objdump -f "$SDK/lib/x64/QX5120.lib" | grep -q "i386:x86-64" &&
    ! x86_64-w64-mingw32-objdump -f "$SDK/lib/x64/QX5120.lib" | grep -q "architecture: i386,"
}
check Sdk.DllsAreOfTheirArchitectureWithTheSameExports architectures

# ---- the installed (stripped) DLL's debug directory names QX5120.pdb by
# file name in a CodeView entry whose signature and age are the PDB's; the
# PDB holds the exports as public symbols; the DWARF file stays for gdb.
pdb_named() {  # pdb_named DIR: bin or bin/x64
  local d=$SDK/$1 rsds guid age sym
  rsds=$(x86_64-w64-mingw32-objdump -p "$d/QX5120.dll" | grep -A1 "CodeView" | grep "format RSDS")
  [[ $rsds == *"pdb QX5120.pdb)"* ]] || { echo "$1/QX5120.dll: no CodeView entry naming QX5120.pdb: $rsds"; return 1; }
  guid=$(llvm-pdbutil dump -summary "$d/QX5120.pdb" | awk '/GUID:/{print $2}' | tr -d '{}-' | tr 'A-F' 'a-f')
  age=$(llvm-pdbutil dump -summary "$d/QX5120.pdb" | awk '/Age:/{print $2}')
  [[ $rsds == *"signature $guid age $age "* ]] || { echo "$1: the DLL's $rsds, the PDB's GUID $guid age $age"; return 1; }
  sym=$(llvm-pdbutil dump -publics "$d/QX5120.pdb" | grep -c "S_PUB32 .*QXD_InitDevice")
  [ "$sym" -ge 1 ] || { echo "$1/QX5120.pdb has no public symbol for QXD_InitDevice"; return 1; }
  x86_64-w64-mingw32-objdump -h "$d/QX5120.dll" | grep -q " \.debug_" && { echo "$1/QX5120.dll is not stripped"; return 1; }
  return 0
}
symbols() {
  pdb_named bin && pdb_named bin/x64 &&
    [ -f "$WIN/bin/QX5120.dll.debug" ] && [ -f "$WIN64/bin/QX5120.dll.debug" ] || { echo "no DWARF debug file"; return 1; }
}
check Sdk.DllsNameTheirPdbAndKeepTheirDwarfFile symbols

# ---- the MSVC-ABI host by CMake with clang-cl and lld-link.
MSVC_WANT=$(cat "$HERE/package_host/msvc_host.out")
clang_cl_args() {  # clang_cl_args BITS PREFIX
  local target=i686-pc-windows-msvc proc=X86
  [ "$1" = 64 ] && target=x86_64-pc-windows-msvc proc=AMD64
  local cl
  cl=$(command -v clang-cl || command -v clang-cl-16 || command -v clang-cl-15 || command -v clang-cl-14)
  echo -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$proc -DCMAKE_C_COMPILER="$cl" \
    -DCMAKE_C_COMPILER_TARGET=$target -DCMAKE_LINKER=lld-link -DCMAKE_MT=llvm-mt -DCMAKE_C_COMPILER_WORKS=1 \
    -DCMAKE_PREFIX_PATH="$2"
}
# run_msvc_host BITS EXE: under Wine against the simulation DLL built beside it.
run_msvc_host() {
  local out rc=0 d
  d=$(dirname "$2")
  cp "$ROOT/tools/demo/QX5120Prms.ini" "$d/" || return 1
  out=$(cd "$d" && wine_of "$1" timeout 60 wine ./host.exe 2>/dev/null | tr -d '\r') || rc=$?
  [ "$rc" -eq 0 ] && [ "$out" = "$MSVC_WANT" ] || { echo "$2: exit $rc"; diff <(echo "$MSVC_WANT") <(echo "$out"); return 1; }
}
CONFIGS="Debug Release RelWithDebInfo MinSizeRel"
msvc_every_config() {  # msvc_every_config BITS
  local bits=$1 d=$TMP/msvc$1 c log=$TMP/msvc$1.log args
  args=$(clang_cl_args "$bits" "$SDK")
  # The shipped sample generates with the package in every configuration
  # (it needs the Windows SDK's headers to compile, which are not here).
  # shellcheck disable=SC2086
  cmake -S "$SDK/share/doc/qx5120/examples" -B "$d/sample-multi" -G "Ninja Multi-Config" \
    "-DCMAKE_CONFIGURATION_TYPES=${CONFIGS// /;}" $args >"$log" 2>&1 || { tail -20 "$log"; return 1; }
  for c in $CONFIGS; do
    # shellcheck disable=SC2086
    cmake -S "$SDK/share/doc/qx5120/examples" -B "$d/sample-$c" -G Ninja -DCMAKE_BUILD_TYPE=$c $args >"$log" 2>&1 ||
      { echo "the sample, $c:"; tail -20 "$log"; return 1; }
  done
  # The freestanding host: built in every configuration, with both generators, and run.
  for c in $CONFIGS; do
    # shellcheck disable=SC2086
    cmake -S "$HERE/package_host/msvc" -B "$d/$c" -G Ninja -DCMAKE_BUILD_TYPE=$c -DHOST_SIMULATION=ON \
      -DCMAKE_C_STANDARD_LIBRARIES= $args >"$log" 2>&1 && cmake --build "$d/$c" >>"$log" 2>&1 ||
      { echo "the host, $c:"; tail -20 "$log"; return 1; }
    run_msvc_host "$bits" "$d/$c/host.exe" || return 1
  done
  # shellcheck disable=SC2086
  cmake -S "$HERE/package_host/msvc" -B "$d/multi" -G "Ninja Multi-Config" "-DCMAKE_CONFIGURATION_TYPES=${CONFIGS// /;}" \
    -DHOST_SIMULATION=ON -DCMAKE_C_STANDARD_LIBRARIES= $args >"$log" 2>&1 || { tail -20 "$log"; return 1; }
  for c in $CONFIGS; do
    cmake --build "$d/multi" --config "$c" >>"$log" 2>&1 || { echo "the host, multi-config $c:"; tail -20 "$log"; return 1; }
    run_msvc_host "$bits" "$d/multi/$c/host.exe" || return 1
  done
  # The release DLL's target: the host links QX5120.lib of its size, and the release DLL is copied beside it.
  # shellcheck disable=SC2086
  cmake -S "$HERE/package_host/msvc" -B "$d/release" -G Ninja -DCMAKE_C_STANDARD_LIBRARIES= $args >"$log" 2>&1 &&
    cmake --build "$d/release" >>"$log" 2>&1 || { tail -20 "$log"; return 1; }
  local lib=lib/QX5120.lib dll=bin/QX5120.dll
  [ "$bits" = 64 ] && lib=lib/x64/QX5120.lib dll=bin/x64/QX5120.dll
  grep -q "$SDK/$lib" "$d/release/build.ninja" && cmp -s "$SDK/$dll" "$d/release/QX5120.dll" ||
    { echo "the release host did not link $lib or got another DLL"; return 1; }
}
check Sdk.MsvcHostBuildsInEveryConfigurationAndRuns32 msvc_every_config 32
check Sdk.MsvcHostBuildsInEveryConfigurationAndRuns64 msvc_every_config 64

# ---- the package of one size turns a host of the other down, naming both.
refuses_other_size() {
  local bits p other log=$TMP/refuse.log out
  for bits in 32 64; do
    p=$TMP/only$bits
    if [ "$bits" = 32 ]; then install_all "$p" "$WIN" || return 1; other=64; else install_all "$p" "$WIN64" || return 1; other=32; fi
    # shellcheck disable=SC2046
    out=$(cmake -S "$HERE/package_host/msvc" -B "$TMP/refuse$bits" -G Ninja -DCMAKE_C_STANDARD_LIBRARIES= \
      $(clang_cl_args "$other" "$p") 2>&1) && { echo "a $other-bit host was given the $bits-bit package"; return 1; }
    grep -q "for $bits-bit hosts: this host is $other-bit" <<<"$(tr -s ' \n' ' ' <<<"$out")" ||
      { echo "$out" | tail -15; return 1; }
  done
}
check Sdk.PackageTurnsDownAHostOfTheOtherSize refuses_other_size

# ---- a host that loads the DLL of the other size gets ERROR_BAD_EXE_FORMAT
# (193), and its own size's DLL loads.
load_other() {
  local d=$TMP/load-other bits got
  mkdir -p "$d" || return 1
  i686-w64-mingw32-gcc -o "$d/load32.exe" "$HERE/package_host/load_other.c" &&
    x86_64-w64-mingw32-gcc -o "$d/load64.exe" "$HERE/package_host/load_other.c" || return 1
  while read -r bits dll want; do
    got=$(cd "$d" && wine_of "$bits" timeout 60 wine "./load$bits.exe" "Z:$SDK/$dll" 2>/dev/null | tr -d '\r')
    [ "$got" = "$want" ] || { echo "a $bits-bit host loading $dll: $got, want $want"; return 1; }
  done <<EOF
32 bin/x64/QX5120.dll error 193
64 bin/QX5120.dll error 193
32 bin/QX5120.dll loaded
64 bin/x64/QX5120.dll loaded
EOF
}
check Sdk.TheDllOfTheOtherSizeFailsToLoadWithError193 load_other

# ---- the shipped sample with MinGW for both sizes against the simulation
# build (QX5120_SIMULATION=ON copies that DLL beside it): both read the same.
mingw_both_sizes() {
  local bits tc d out first=""
  for bits in 32 64; do
    tc=mingw-i686; [ "$bits" = 64 ] && tc=mingw-x86_64
    d=$TMP/mingw$bits
    cmake -S "$SDK/share/doc/qx5120/examples" -B "$d" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$tc.cmake" \
      -DCMAKE_PREFIX_PATH="$SDK" -DQX5120_SIMULATION=ON >"$d.log" 2>&1 && cmake --build "$d" >>"$d.log" 2>&1 ||
      { tail -20 "$d.log"; return 1; }
    local sim=lib/qx5120/sim/QX5120.dll; [ "$bits" = 64 ] && sim=lib/x64/qx5120/sim/QX5120.dll
    cmp -s "$SDK/$sim" "$d/QX5120.dll" || { echo "$bits-bit: the simulation DLL was not copied beside the host"; return 1; }
    cp "$SDK/share/doc/qx5120/examples/QX5120Prms.ini" "$d/" || return 1
    out=$(cd "$d" && wine_of "$bits" timeout 60 wine ./qxhost.exe COM3 2>/dev/null | tr -d '\r')
    grep -q "^measurement 5: status 01, data 11 22 33 44, acceleration 4.903 -9.807 2.452 m/s^2$" <<<"$out" ||
      { echo "$bits-bit: $out"; return 1; }
    if [ -z "$first" ]; then first=$out; elif [ "$out" != "$first" ]; then
      echo "the hosts differ:"; diff <(echo "$first") <(echo "$out"); return 1
    fi
  done
}
check Sdk.MinGWHostsOfBothSizesReadTheSameValues mingw_both_sizes

# ---- a native host with the package's simulation component and with
# pkg-config's qx5120-sim: the board inside the library, no simulator.
native_sim() {
  local d=$TMP/native-sim out flags
  cmake -S "$HERE/package_host" -B "$d" -DCMAKE_PREFIX_PATH="$SDK" -DHOST_SIMULATION=ON >"$d.log" 2>&1 &&
    cmake --build "$d" >>"$d.log" 2>&1 || { tail -20 "$d.log"; return 1; }
  out=$(timeout 60 "$d/host" COM3 2>/dev/null)
  [[ $out == "init 1, counts "* ]] || { echo "cmake: $out"; return 1; }
  flags=$(PKG_CONFIG_PATH=$SDK/lib/pkgconfig pkg-config --cflags --libs qx5120-sim) || return 1
  # shellcheck disable=SC2086
  ${CC:-cc} -o "$d/pc-host" "$HERE/package_host/host.c" $flags || return 1
  out=$(LD_LIBRARY_PATH=$SDK/lib/qx5120/sim timeout 60 "$d/pc-host" COM3 2>/dev/null)
  [[ $out == "init 1, counts "* ]] || { echo "pkg-config: $out"; return 1; }
}
check Sdk.NativeHostLinksTheSimulationBuildByItsTargetAndPkgConfig native_sim

checks_summary
