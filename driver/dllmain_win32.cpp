// The DLL's entry point. It does no work of its own, but notes when the
// process is exiting: Windows has then ended the other threads wherever they
// were, possibly inside the library's locks, so the teardown must not run.
#include <windows.h>

#include "common/qxos.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) qx::setProcessExiting();
  return TRUE;
}
