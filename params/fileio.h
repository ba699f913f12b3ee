// The files of the parameter-file reader: read-only, regular and small.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxfile {

#ifdef _WIN32
using Handle = void*;
#else
using Handle = intptr_t;
#endif

// The largest file the reader takes. Parameter files are a few kilobytes;
// the bound keeps a wrong file from holding up the start for long.
constexpr uint32_t kMaxFileSize = 1u << 20;

Handle invalid();
// Opens an existing regular file of at most kMaxFileSize bytes for reading,
// shared for reading; invalid() with the last error set on failure. A pipe,
// device, socket or folder is refused without waiting for a writer: the
// error is EINVAL / ERROR_INVALID_PARAMETER (a folder: EISDIR /
// ERROR_ACCESS_DENIED); a larger file gives EFBIG / ERROR_FILE_TOO_LARGE.
// On POSIX a backslash separates folders.
Handle openRead(const char* name);
// Each false with the last error set.
bool rewind(Handle h);
bool read(Handle h, void* buf, uint32_t size, uint32_t* got);
bool position(Handle h, uint32_t* pos);
bool size(Handle h, uint32_t* size);
void close(Handle h);

}  // namespace qxfile
