// Platform services of the file name patterns on Win32.
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdlib>
#include <cstring>

#include "common/qxerror.h"
#include "common/qxreports.h"
#include "params/fng.h"

namespace qxfng {

int appDataFolder(char* out) {
  // The call may fill MAX_PATH characters, so out needs all its 260 bytes. A negative HRESULT is a
  // failure.
  if (SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, out) < 0) {
    qx::report(qxmsg::kAppDataPathFailed);
    return 0;
  }
  // PathAppendA adds the backslash between the two when it is missing.
  PathAppendA(out, kVendorFolder);
  return static_cast<int>(std::strlen(out));
}

int documentsFolder(char* out) {
  if (SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, out) < 0) {
    qx::report(qxmsg::kDocumentsPathFailed);
    return 0;
  }
  return static_cast<int>(std::strlen(out));
}

LocalTime localTime() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

// The null module means the process's executable, even when this code runs inside a DLL. For a cut
// path the call returns the buffer's size, the 260 that callers test for.
uint32_t modulePath(char* out) { return GetModuleFileNameA(nullptr, out, kMaxPath); }

bool isSeparator(char c) { return c == '\\'; }

bool productVersion(const char* fileName, uint16_t parts[4], const char** failedStep) {
  *failedStep = nullptr;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(fileName, &ignored);
  // *failedStep is still null here, so the caller reports the last error.
  if (size == 0) return false;
  void* block = std::malloc(size);
  if (!block) {
    *failedStep = qxmsg::kVersionNoMemory;
    return false;
  }
  std::memset(block, 0, size);
  bool ok = false;
  if (GetFileVersionInfoA(fileName, 0, size, block)) {
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // info points into block, so the parts must be copied out before block is freed.
    if (VerQueryValueA(block, "\\", reinterpret_cast<void**>(&info), &len) && info) {
      // Each DWORD packs two parts, the higher first: 0x00010002 gives 1 and 2.
      parts[0] = HIWORD(info->dwProductVersionMS);
      parts[1] = LOWORD(info->dwProductVersionMS);
      parts[2] = HIWORD(info->dwProductVersionLS);
      parts[3] = LOWORD(info->dwProductVersionLS);
      ok = true;
    } else {
      *failedStep = qxmsg::kVersionQueryFailed;
    }
  }
  // free may change the last error, which the caller needs when *failedStep is null.
  const DWORD e = GetLastError();
  std::free(block);
  SetLastError(e);
  return ok;
}

}  // namespace qxfng
