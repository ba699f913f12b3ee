// Platform pieces of the parameter-file reader: read-only files and the
// decryption of RC2 pieces under a key made from a pass phrase.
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

namespace qxcrypt {

// The provider, hash and key; 0 where none exists.
struct Handles {
  uintptr_t key = 0;
  uintptr_t provider = 0;
  uintptr_t hash = 0;
};

// Makes the RC2 key from the first four bytes of the pass phrase (SHA-1,
// the first 16 bytes of the digest, 128 effective bits, CBC, zero IV, PKCS#5
// padding). False with the last error set; what was made stays in h.
bool makeKey(const char* passPhrase, Handles* h);
// Decrypts one piece of the stream in place; the final piece loses its
// padding. False with the last error set.
bool decrypt(Handles* h, bool final, unsigned char* buf, uint32_t* len);
// Releases the key, the hash and the provider, in that order.
void release(Handles* h);
// Frees what the process keeps for later keys (on POSIX the OpenSSL library
// context and its providers); harmless when nothing was made, and a later
// makeKey makes it afresh. For the library's unload: no key may be in use.
void shutdown();

#ifndef _WIN32
// The two steps of makeKey, for known-answer tests of the POSIX backend.
bool sha1(Handles* h, const void* data, size_t len, unsigned char out[20]);
bool makeKeyFromBytes(Handles* h, const unsigned char key[16]);
#endif

}  // namespace qxcrypt
