// The files of the parameter-file reader on Win32.
#include <windows.h>

#include "params/fileio.h"

namespace qxfile {

Handle invalid() { return INVALID_HANDLE_VALUE; }

Handle openRead(const char* name) {
  // Only reading is shared, so no one can open the file for writing while this handle is open.
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  DWORD err = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    err = ERROR_INVALID_PARAMETER;  // a pipe or device could block or never end
  } else if (!GetFileInformationByHandle(h, &info)) {
    err = GetLastError();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    err = ERROR_ACCESS_DENIED;  // what CreateFileA gives for a folder
  } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kMaxFileSize) {
    err = ERROR_FILE_TOO_LARGE;
  }
  if (err != 0) {
    // CloseHandle may change the last error, so the reason is set after it.
    CloseHandle(h);
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// SetFilePointer returns the new position, so 0 means success here.
bool rewind(Handle h) { return SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0; }

// At the end of the file ReadFile succeeds with a count of 0, so a short *got is not a failure.
bool read(Handle h, void* buf, uint32_t size, uint32_t* got) {
  DWORD n = 0;
  if (!ReadFile(h, buf, size, &n, nullptr)) return false;
  *got = n;
  return true;
}

bool position(Handle h, uint32_t* pos) {
  // INVALID_SET_FILE_POINTER, 0xFFFFFFFF, can also be the low half of a real position. The last
  // error tells the two apart, so an old one is cleared first.
  SetLastError(0);
  DWORD p = SetFilePointer(h, 0, nullptr, FILE_CURRENT);
  if (p == INVALID_SET_FILE_POINTER && GetLastError() != 0) return false;
  *pos = p;
  return true;
}

bool size(Handle h, uint32_t* size) {
  DWORD s = GetFileSize(h, nullptr);
  if (s == INVALID_FILE_SIZE) return false;
  *size = s;
  return true;
}

void close(Handle h) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace qxfile
