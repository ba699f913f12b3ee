/*
 * Does the encryption through the CryptoAPI: a chain of calls opens a provider, hashes the pass
 * phrase and derives the key, and the text is then encrypted in place in *out.
 */
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

#include "encrypt.h"

bool encryptParameters(const std::string& plain, const char* passPhrase, std::string* out, std::string* why) {
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  bool ok = false;
  if ((CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, 0) ||
       (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET) &&
        CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))) &&
      CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) &&
      CryptHashData(hash, reinterpret_cast<const BYTE*>(passPhrase), 4, 0) &&
      CryptDeriveKey(prov, CALG_RC2, hash, 0x00800000, &key)) {
    DWORD padding = PKCS5_PADDING;
    CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0);
    out->assign(plain);
    out->resize(plain.size() + 16);
    // len goes in as the length of the text and comes back as that of the cipher text, padding
    // included.
    DWORD len = static_cast<DWORD>(plain.size());
    ok = CryptEncrypt(key, 0, TRUE, 0, reinterpret_cast<BYTE*>(&(*out)[0]), &len, static_cast<DWORD>(out->size())) != 0;
    if (ok) out->resize(len);
  }
  // The error code is read before the handles are released, since those calls may change it.
  if (!ok) {
    char b[64];
    std::snprintf(b, sizeof b, "CryptoAPI error 0x%lX", GetLastError());
    *why = b;
  }
  if (key) CryptDestroyKey(key);
  if (hash) CryptDestroyHash(hash);
  if (prov) CryptReleaseContext(prov, 0);
  return ok;
}
