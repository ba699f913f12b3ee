#!/usr/bin/env bash
# Builds the qx5120 wheel with the libraries of the given builds inside it
# (qx5120/lib: the release library, lib/sim: the simulation library; the x86
# DLL too when the Windows build is there), with Debian's python3-build.
#   build_wheel.sh NATIVE_BUILD WIN32_BUILD|- OUT_DIR
set -eu -o pipefail
NATIVE=$(cd "$1" && pwd) WIN=$2 OUT=$3
HERE=$(cd "$(dirname "$0")" && pwd)
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
cp -r "$HERE/pyproject.toml" "$HERE/README.md" "$HERE/qx5120" "$STAGE/"
rm -rf "$STAGE/qx5120/__pycache__" "$STAGE/qx5120/_install.py"
mkdir -p "$STAGE/qx5120/lib/sim"
strip_to() { objcopy --strip-unneeded "$1" "$2"; }
strip_to "$NATIVE/lib/libqx5120.so.1" "$STAGE/qx5120/lib/libqx5120.so.1"
strip_to "$NATIVE/sim/libqx5120.so.1" "$STAGE/qx5120/lib/sim/libqx5120.so.1"
if [ "$WIN" != - ] && [ -f "$WIN/bin/QX5120.dll" ]; then
  i686-w64-mingw32-objcopy --strip-unneeded "$WIN/bin/QX5120.dll" "$STAGE/qx5120/lib/QX5120.dll"
  i686-w64-mingw32-objcopy --strip-unneeded "$WIN/sim/QX5120.dll" "$STAGE/qx5120/lib/sim/QX5120.dll"
fi
mkdir -p "$OUT"
/usr/bin/python3 -m build --wheel --no-isolation --outdir "$OUT" "$STAGE" >"$OUT/wheel.log" 2>&1 ||
  { tail -20 "$OUT/wheel.log" >&2; exit 1; }
ls "$OUT"/qx5120-*.whl
