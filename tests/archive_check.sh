#!/usr/bin/env bash
# Checks of the release archives (./run package) as their users meet them:
# the Windows zip unpacked into an empty folder, with nothing else on the
# path, builds the sample with MinGW and the MSVC-ABI host with clang-cl and
# lld-link for both sizes, which run under Wine against the simulation DLL
# with no COM port mapped; the .deb unpacked into a throwaway root builds a
# native host with pkg-config and with CMake, which runs against the
# package's own qxsim; lintian finds no errors in the .deb. Usage:
# archive_check.sh PACKAGES_DIR WIN32_BUILD WIN64_BUILD. Prints a
# GoogleTest-style summary.
PKGS=$(cd "$1" && pwd) WIN=$(cd "$2" && pwd) WIN64=$(cd "$3" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
TMP=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$WIN/../wine/prefix}
PREFIX32=$WINEPREFIX PREFIX64=${QX_WINEPREFIX64:-$WIN64/../wine/prefix64}
. "$HERE/testenv.sh"  # wine_ready, board_up, board_down, check
trap 'board_down; rm -rf "$TMP"' EXIT
wine_of() {  # wine_of BITS COMMAND...: under the prefix of that size
  local bits=$1; shift
  if [ "$bits" = 64 ]; then WINEPREFIX=$PREFIX64 WINEARCH=win64 "$@"; else WINEPREFIX=$PREFIX32 WINEARCH=win32 "$@"; fi
}
unset QX_SIM_CONTROL QX_COM_DIR LD_PRELOAD QX_SIM_LISTEN QX_SIM_LISTEN_FILE QX_TRACE CMAKE_PREFIX_PATH PKG_CONFIG_PATH
export QX_SIM_SETUP="accel 32 -64 16; data 11223344"
VERSION=$(awk '$2 == "QX5120_VERSION_STRING" { gsub(/"/, "", $3); print $3 }' "$ROOT/driver/qx5120.h")
ZIP=$PKGS/qx5120-$VERSION-win32.zip
DEB=$(ls "$PKGS"/qx5120_"$VERSION"_*.deb 2>/dev/null | head -1)
TGZ=$(ls "$PKGS"/qx5120-"$VERSION"-linux-*.tar.gz 2>/dev/null | head -1)

# ---- the zip: one folder, with both architectures, the symbols, the tools,
# the sample with a parameter file, the documents and the archive's README.
SDK=$TMP/unzipped/qx5120-$VERSION-win32
zip_contents() {
  local f
  [ -f "$ZIP" ] || { echo "no $ZIP"; return 1; }
  mkdir -p "$TMP/unzipped" && (cd "$TMP/unzipped" && unzip -q "$ZIP") || return 1
  [ "$(ls "$TMP/unzipped")" = "qx5120-$VERSION-win32" ] || { echo "the zip's top level: $(ls "$TMP/unzipped")"; return 1; }
  for f in README.txt include/qx5120.h bin/QX5120.dll bin/QX5120.pdb bin/qxmon.exe bin/qxparams.exe lib/QX5120.lib \
      lib/libQX5120.dll.a lib/qx5120/sim/QX5120.dll lib/cmake/qx5120-win32/qx5120Config.cmake \
      lib/pkgconfig/qx5120-win32.pc bin/x64/QX5120.dll bin/x64/QX5120.pdb bin/x64/qxmon.exe bin/x64/qxparams.exe \
      lib/x64/QX5120.lib lib/x64/libQX5120.dll.a lib/x64/qx5120/sim/QX5120.dll \
      lib/cmake/qx5120-win64/qx5120Config.cmake lib/pkgconfig/qx5120-win64.pc share/doc/qx5120/README.md \
      share/doc/qx5120/docs/host-guide.md share/doc/qx5120/examples/host.c share/doc/qx5120/examples/CMakeLists.txt \
      share/doc/qx5120/examples/QX5120Prms.ini; do
    [ -f "$SDK/$f" ] || { echo "no $f in the zip"; return 1; }
  done
  # Windows line ends in the README a Windows developer opens first; no DWARF file, no Linux file.
  grep -q $'\r$' "$SDK/README.txt" || { echo "README.txt has no CR LF line ends"; return 1; }
  ! find "$SDK" -name "*.debug" -o -name "*.so*" -o -name qxsim | grep -q . || { echo "Linux or DWARF files in the zip"; return 1; }
  x86_64-w64-mingw32-objdump -p "$SDK/bin/QX5120.dll" | grep -A1 CodeView | grep -q "pdb QX5120.pdb" &&
    x86_64-w64-mingw32-objdump -p "$SDK/bin/x64/QX5120.dll" | grep -A1 CodeView | grep -q "pdb QX5120.pdb" ||
    { echo "a DLL in the zip names no PDB"; return 1; }
}
check Archive.ZipHoldsBothArchitecturesSymbolsToolsAndTheSample zip_contents

no_com3() {
  local p
  for p in "$PREFIX32" "$PREFIX64"; do
    [ -e "$p/dosdevices/com3" ] && { echo "COM3 is mapped in $p: the check wants it unmapped"; return 1; }
  done
  return 0
}

# ---- the sample from the zip, with MinGW of both sizes, against the
# simulation DLL: the sample's option copies it beside the program.
zip_mingw() {
  local bits tc d out
  no_com3 || return 1
  for bits in 32 64; do
    tc=mingw-i686; [ "$bits" = 64 ] && tc=mingw-x86_64
    d=$TMP/zip-mingw$bits
    cmake -S "$SDK/share/doc/qx5120/examples" -B "$d" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$tc.cmake" \
      -DCMAKE_PREFIX_PATH="$SDK" -DQX5120_SIMULATION=ON >"$d.log" 2>&1 && cmake --build "$d" >>"$d.log" 2>&1 ||
      { tail -20 "$d.log"; return 1; }
    cp "$SDK/share/doc/qx5120/examples/QX5120Prms.ini" "$d/" || return 1
    out=$(cd "$d" && wine_of "$bits" timeout 60 wine ./qxhost.exe COM3 2>/dev/null | tr -d '\r')
    [ "$(grep -c "^measurement [1-5]: status 01, data 11 22 33 44, acceleration 4.903 -9.807 2.452 m/s^2$" <<<"$out")" -eq 5 ] ||
      { echo "$bits-bit: $out"; return 1; }
  done
}
check Archive.ZipSampleBuildsWithMinGWOfBothSizesAndMeasures zip_mingw

# ---- the MSVC-ABI host from the zip with clang-cl and lld-link, both sizes.
zip_msvc() {
  local bits target proc d out cl rc
  cl=$(command -v clang-cl || command -v clang-cl-16 || command -v clang-cl-15 || command -v clang-cl-14)
  no_com3 || return 1
  for bits in 32 64; do
    target=i686-pc-windows-msvc proc=X86
    [ "$bits" = 64 ] && target=x86_64-pc-windows-msvc proc=AMD64
    d=$TMP/zip-msvc$bits
    cmake -S "$HERE/package_host/msvc" -B "$d" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_SIMULATION=ON \
      -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=$proc -DCMAKE_C_COMPILER="$cl" \
      -DCMAKE_C_COMPILER_TARGET=$target -DCMAKE_LINKER=lld-link -DCMAKE_MT=llvm-mt -DCMAKE_C_COMPILER_WORKS=1 \
      -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_PREFIX_PATH="$SDK" >"$d.log" 2>&1 && cmake --build "$d" >>"$d.log" 2>&1 ||
      { tail -20 "$d.log"; return 1; }
    cp "$SDK/share/doc/qx5120/examples/QX5120Prms.ini" "$d/" || return 1
    rc=0
    out=$(cd "$d" && wine_of "$bits" timeout 60 wine ./host.exe 2>/dev/null | tr -d '\r') || rc=$?
    [ "$rc" -eq 0 ] && grep -q "^counts 32 -64 16, stack kept$" <<<"$out" &&
      grep -q "^milli-m/s^2 4903 -9807 2452, stack kept$" <<<"$out" || { echo "$bits-bit: exit $rc: $out"; return 1; }
  done
}
check Archive.ZipMsvcHostBuildsWithClangClOfBothSizesAndRuns zip_msvc

# ---- the .deb in a throwaway root: a native host with pkg-config and with
# CMake, run against the package's own board simulator on COM5.
DROOT=$TMP/debroot
deb_hosts() {
  local d=$TMP/deb-hosts out flags
  [ -f "$DEB" ] || { echo "no .deb in $PKGS"; return 1; }
  dpkg-deb -x "$DEB" "$DROOT" || return 1
  mkdir -p "$d"
  flags=$(PKG_CONFIG_PATH=$DROOT/usr/lib/pkgconfig pkg-config --cflags --libs qx5120) || return 1
  # shellcheck disable=SC2086
  ${CC:-cc} -o "$d/pc-host" "$HERE/package_host/host.c" $flags || return 1
  cmake -S "$HERE/package_host" -B "$d/cmake" -DCMAKE_PREFIX_PATH="$DROOT/usr" >"$d.log" 2>&1 &&
    cmake --build "$d/cmake" >>"$d.log" 2>&1 || { tail -20 "$d.log"; return 1; }
  grep -q "$DROOT/usr/lib/libqx5120.so" "$d/cmake/CMakeFiles/host.dir/link.txt" || { echo "CMake linked another library"; return 1; }
  NATIVE=$DROOT/usr board_up "$TMP/deb-board" || return 1
  for h in "$d/pc-host" "$d/cmake/host"; do
    out=$(LD_LIBRARY_PATH=$DROOT/usr/lib timeout 60 "$h" COM5 2>&1)
    [[ $out == "init 1, counts "* ]] || { board_down; echo "$h: $out"; return 1; }
  done
  board_down
}
check Archive.DebBuildsNativeHostsWithPkgConfigAndCMake deb_hosts

deb_control() {
  local deps
  deps=$(dpkg-deb -f "$DEB" Depends)
  # From the shared-library scan: the C library, OpenSSL's libcrypto, the C++ runtime.
  [[ $deps == *"libc6 ("* && $deps == *"libssl3 ("* && $deps == *"libstdc++6 ("* ]] || { echo "Depends: $deps"; return 1; }
  local list
  list=$(dpkg-deb -c "$DEB") || return 1
  grep -q " ./usr/include/qx5120.h$" <<<"$list" && grep -q " ./usr/lib/pkgconfig/qx5120.pc$" <<<"$list" &&
    grep -q " ./usr/lib/cmake/qx5120/qx5120Config.cmake$" <<<"$list" || { echo "the .deb lacks the development files"; return 1; }
  if command -v lintian >/dev/null; then
    local errors
    errors=$(lintian "$DEB" 2>/dev/null | grep "^E:")
    [ -z "$errors" ] || { echo "$errors"; return 1; }
  else
    echo "lintian is not installed: the .deb was not linted"
  fi
}
check Archive.DebHasItsDependenciesTheDevelopmentFilesAndNoLintianErrors deb_control

tgz_contents() {
  local list f
  [ -f "$TGZ" ] || { echo "no .tar.gz in $PKGS"; return 1; }
  list=$(tar tzf "$TGZ") || return 1
  for f in include/qx5120.h lib/libqx5120.so.1.0.0 lib/pkgconfig/qx5120.pc lib/cmake/qx5120/qx5120Config.cmake \
      lib/qx5120/sim/libqx5120.so.1.0.0 bin/qxsim bin/qxmon share/doc/qx5120/examples/QX5120Prms.ini; do
    grep -q "/$f$" <<<"$list" || { echo "no $f in $(basename "$TGZ")"; return 1; }
  done
}
check Archive.TarGzHoldsTheLibraryToolsAndPackage tgz_contents

checks_summary
