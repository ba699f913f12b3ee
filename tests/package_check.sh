#!/usr/bin/env bash
# Checks of the built binaries: the DLL is a 32-bit PE file exporting the ten
# functions under their plain names and importing only system DLLs; the
# Linux library exports the same ten and nothing else; the DLL carries its
# version. Prints a GoogleTest-style summary.
WIN=$1 NATIVE=$2
pass=0 fail=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then pass=$((pass + 1)); echo "[       OK ] $1"; else fail=$((fail + 1)); echo "[  FAILED  ] $1"; fi
}
EXPORTS="QXD_CreateTimer QXD_DeinitDevice QXD_DestroyTimer QXD_GetAccelerationData QXD_GetAccelerationDataF QXD_InitDevice QXD_RegisterCallback_INT QXD_ResetQX5120 QXD_RxData QXD_TxData"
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
check Package.DllExportsTheTenUnadornedNames dll_exports
check Package.DllImportsOnlySystemDlls dll_imports
check Package.DllHasAVersionResource dll_version
check Package.SharedLibraryExportsTheTenNames so_exports
echo "[  PASSED  ] $pass tests."
[ $fail -eq 0 ] || { echo "[  FAILED  ] $fail tests, listed above"; exit 1; }
