// RC2 of the parameter files on Win32, with the CryptoAPI.
#include <windows.h>
#include <wincrypt.h>

#include "params/crypto.h"

namespace qxcrypt {

namespace {
// CryptDeriveKey takes the key length in bits in the upper 16 bits of its
// flags: 128 bits, and no other flag (no salt), the key existing files were
// made with, whatever length the provider would choose by itself.
constexpr DWORD kRc2DeriveFlags = 128u << 16;  // 0x00800000

bool failWith(DWORD code) {
  SetLastError(code);
  return false;
}
}  // namespace

bool makeKey(const char* passPhrase, Key* k) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, 0)) {
    // The user's default key container does not exist yet: make it.
    if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET) ||
        !CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      return false;
  }
  k->provider = prov;
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) return false;
  k->hash = hash;
  if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(passPhrase), 4, 0)) return false;
  HCRYPTKEY key = 0;
  if (!CryptDeriveKey(prov, CALG_RC2, hash, kRc2DeriveFlags, &key)) return false;
  k->key = key;
  DWORD padding = PKCS5_PADDING;
  return CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0) != 0;
}

bool decrypt(Key* k, bool final, unsigned char* buf, uint32_t* len) {
  DWORD n = *len;
  if (!CryptDecrypt(static_cast<HCRYPTKEY>(k->key), 0, final ? TRUE : FALSE, 0, buf, &n)) return false;
  *len = n;
  return true;
}

void release(Key* k) {
  if (k->key) {
    CryptDestroyKey(static_cast<HCRYPTKEY>(k->key));
    k->key = 0;
  }
  if (k->hash) {
    CryptDestroyHash(static_cast<HCRYPTHASH>(k->hash));
    k->hash = 0;
  }
  if (k->provider) {
    CryptReleaseContext(static_cast<HCRYPTPROV>(k->provider), 0);
    k->provider = 0;
  }
}

bool encrypt(const char* passPhrase, const std::string& plain, std::string* out) {
  // CryptEncrypt's lengths are DWORD; the padding adds up to one block.
  if (plain.size() > MAXDWORD - 8) return failWith(ERROR_FILE_TOO_LARGE);
  Key k;
  bool ok = makeKey(passPhrase, &k);
  std::string cipher(plain);
  if (ok) {
    cipher.resize(plain.size() + 8);
    DWORD len = static_cast<DWORD>(plain.size());
    ok = CryptEncrypt(static_cast<HCRYPTKEY>(k.key), 0, TRUE, 0, reinterpret_cast<BYTE*>(&cipher[0]), &len,
                      static_cast<DWORD>(cipher.size())) != 0;
    if (ok) cipher.resize(len);
  }
  const DWORD err = GetLastError();
  release(&k);
  if (!ok) return failWith(err);
  out->swap(cipher);
  return true;
}

// Each key has a provider of its own, released with it: nothing is kept.
void shutdown() {}

}  // namespace qxcrypt
