// Files and cryptography of the parameter-file reader on Win32 (CryptoAPI).
#include <windows.h>
#include <wincrypt.h>

#include "params/fileio.h"

namespace qxfile {

Handle invalid() { return INVALID_HANDLE_VALUE; }

Handle openRead(const char* name) {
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
    CloseHandle(h);
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool rewind(Handle h) { return SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0; }

bool read(Handle h, void* buf, uint32_t size, uint32_t* got) {
  DWORD n = 0;
  if (!ReadFile(h, buf, size, &n, nullptr)) return false;
  *got = n;
  return true;
}

bool position(Handle h, uint32_t* pos) {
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

namespace qxcrypt {

bool makeKey(const char* passPhrase, Handles* h) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, 0)) {
    if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET) ||
        !CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      return false;
  }
  h->provider = prov;
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) return false;
  h->hash = hash;
  if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(passPhrase), 4, 0)) return false;
  HCRYPTKEY key = 0;
  if (!CryptDeriveKey(prov, CALG_RC2, hash, 0x00800000, &key)) return false;
  h->key = key;
  DWORD padding = PKCS5_PADDING;
  return CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0) != 0;
}

bool decrypt(Handles* h, bool final, unsigned char* buf, uint32_t* len) {
  DWORD n = *len;
  if (!CryptDecrypt(static_cast<HCRYPTKEY>(h->key), 0, final ? TRUE : FALSE, 0, buf, &n)) return false;
  *len = n;
  return true;
}

void release(Handles* h) {
  if (h->key) {
    CryptDestroyKey(static_cast<HCRYPTKEY>(h->key));
    h->key = 0;
  }
  if (h->hash) {
    CryptDestroyHash(static_cast<HCRYPTHASH>(h->hash));
    h->hash = 0;
  }
  if (h->provider) {
    CryptReleaseContext(static_cast<HCRYPTPROV>(h->provider), 0);
    h->provider = 0;
  }
}

// Each key has a provider of its own, released with it: nothing is kept.
void shutdown() {}

}  // namespace qxcrypt
