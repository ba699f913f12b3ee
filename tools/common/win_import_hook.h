// Points one import of a loaded module at another function. Used to catch a
// DLL's OutputDebugStringA calls in-process, as a debug-output viewer would.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <cstring>

// Finds func by name among the imports mod takes from dll and overwrites its address slot; false
// when there is no such entry. Only calls through this module's import table are redirected, not
// those of other modules.
inline bool hookImport(HMODULE mod, const char* dll, const char* func, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(mod);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
  for (; imp->Name; ++imp) {
    if (_stricmp(reinterpret_cast<char*>(base + imp->Name), dll) != 0) continue;
    auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    // The loader has overwritten FirstThunk with addresses, so the names are read from
    // OriginalFirstThunk and both arrays advance in step.
    auto* orig = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    for (; orig->u1.AddressOfData; ++orig, ++thunk) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(orig->u1.Ordinal)) continue;
      auto* name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + orig->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(name->Name), func) != 0) continue;
      DWORD old;
      // The slot may lie in a read-only page, so it is made writable just for the store.
      VirtualProtect(&thunk->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      thunk->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&thunk->u1.Function, sizeof(void*), old, &old);
      return true;
    }
  }
  return false;
}
#endif
