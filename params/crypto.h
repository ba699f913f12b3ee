// RC2 encryption of parameter files under a key made from a pass phrase:
// the CryptoAPI on Windows, OpenSSL's libcrypto elsewhere. The reader
// decrypts with it piece by piece; qxparams encrypts whole files with it.
//
// The key is the first 16 bytes of the SHA-1 digest of the pass phrase's
// first four bytes, with 128 effective bits, used in CBC mode with a zero IV
// and PKCS#5 padding: what the CryptoAPI derives for existing files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxcrypt {

// A key for decryption; 0 in a field that holds nothing.
struct Key {
  uintptr_t key = 0;  // HCRYPTKEY, or the OpenSSL cipher context
#ifdef _WIN32
  // What the CryptoAPI key was made from, released with it.
  uintptr_t provider = 0;
  uintptr_t hash = 0;
#endif
};

// Makes the key of passPhrase (at least four bytes) for decryption. False
// with the last error set; what was made stays in k, for release.
bool makeKey(const char* passPhrase, Key* k);
// Decrypts one piece of the stream in place, whole 8-byte blocks; the final
// piece loses its padding. False with the last error set.
bool decrypt(Key* k, bool final, unsigned char* buf, uint32_t* len);
// Releases what k holds; k then holds nothing.
void release(Key* k);

// Encrypts a whole text under the key of passPhrase, padding included.
// False with the last error set.
bool encrypt(const char* passPhrase, const std::string& plain, std::string* out);

// Frees what the process keeps for later keys (on POSIX the OpenSSL library
// context and its providers); harmless when nothing was made, and a later
// key makes it afresh. For the library's unload: no key may be in use.
void shutdown();

#ifndef _WIN32
// The steps of makeKey, for known-answer tests of the OpenSSL backend.
bool sha1(const void* data, size_t len, unsigned char out[20]);
bool makeKeyFromBytes(const unsigned char key[16], Key* k);
// The process's library context, made on first use; null when OpenSSL
// cannot give one.
const void* libraryContext();
// Whether that context is made now; looks without making it.
bool contextMade();
#endif

}  // namespace qxcrypt
