// RC2 of the parameter files on POSIX, with OpenSSL's libcrypto.
#include <errno.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "params/crypto.h"

namespace qxcrypt {

namespace {
// RC2 lives in OpenSSL's legacy provider; it is loaded into a library context
// of our own, never into the global configuration.
struct Provider {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* base = nullptr;
};

void freeProvider(Provider* p) {
  if (p->legacy) OSSL_PROVIDER_unload(p->legacy);
  if (p->base) OSSL_PROVIDER_unload(p->base);
  if (p->ctx) OSSL_LIB_CTX_free(p->ctx);
  delete p;
}

bool fail(int code) {
  errno = code;
  return false;
}

// One library context for the process, made on first use; loading the
// providers costs milliseconds, too much for every file. Threads that read
// files at once may race to make it, so it is made under a lock; the
// pointer is atomic so that the common case, already made, takes no lock.
std::mutex g_sharedLock;
std::atomic<Provider*> g_shared{nullptr};

Provider* sharedProvider() {
  Provider* prov = g_shared.load(std::memory_order_acquire);
  if (prov) return prov;
  std::lock_guard<std::mutex> guard(g_sharedLock);
  prov = g_shared.load(std::memory_order_relaxed);
  if (prov) return prov;
  prov = new Provider;
  prov->ctx = OSSL_LIB_CTX_new();
  if (prov->ctx) {
    prov->base = OSSL_PROVIDER_load(prov->ctx, "default");
    prov->legacy = OSSL_PROVIDER_load(prov->ctx, "legacy");
  }
  if (!prov->ctx || !prov->base || !prov->legacy) {
    // Not kept: the next key tries again.
    freeProvider(prov);
    return nullptr;
  }
  g_shared.store(prov, std::memory_order_release);
  return prov;
}

// An RC2-CBC context under key, 128 effective bits, zero IV; with PKCS#5
// padding when it encrypts. Null with errno set.
EVP_CIPHER_CTX* rc2Context(const unsigned char key[16], bool encrypting) {
  Provider* prov = sharedProvider();
  if (!prov) {
    errno = ENOSYS;
    return nullptr;
  }
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(prov->ctx, "RC2-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  size_t keyBits = 128;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &keyBits),
                          OSSL_PARAM_construct_end()};
  const unsigned char iv[8] = {0};
  const int enc = encrypting ? 1 : 0;
  // The effective key length is set before the key, which depends on it.
  // The reader takes the padding off itself: only it knows the final piece.
  const bool ok = rc2 && ctx && EVP_CipherInit_ex2(ctx, rc2, nullptr, nullptr, enc, params) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(ctx, 16) == 1 &&
                  EVP_CipherInit_ex2(ctx, nullptr, key, iv, enc, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, enc) == 1;
  EVP_CIPHER_free(rc2);
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    errno = EINVAL;
    return nullptr;
  }
  return ctx;
}

// The first 16 bytes of the SHA-1 digest of the pass phrase's first four.
bool keyBytes(const char* passPhrase, unsigned char key[16]) {
  unsigned char digest[20];
  if (!sha1(passPhrase, 4, digest)) return false;
  for (int i = 0; i < 16; ++i) key[i] = digest[i];
  return true;
}
}  // namespace

bool sha1(const void* data, size_t len, unsigned char out[20]) {
  Provider* prov = sharedProvider();
  if (!prov) return fail(ENOSYS);
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(prov->ctx, "SHA1", nullptr);
  const bool ok = md && EVP_Digest(data, len, out, &n, md, nullptr) == 1 && n == 20;
  EVP_MD_free(md);
  return ok || fail(EINVAL);
}

bool makeKeyFromBytes(const unsigned char key[16], Key* k) {
  EVP_CIPHER_CTX* ctx = rc2Context(key, false);
  if (!ctx) return false;
  k->key = reinterpret_cast<uintptr_t>(ctx);
  return true;
}

const void* libraryContext() {
  Provider* prov = sharedProvider();
  return prov ? prov->ctx : nullptr;
}

bool contextMade() { return g_shared.load(std::memory_order_acquire) != nullptr; }

bool makeKey(const char* passPhrase, Key* k) {
  unsigned char key[16];
  return keyBytes(passPhrase, key) && makeKeyFromBytes(key, k);
}

bool decrypt(Key* k, bool final, unsigned char* buf, uint32_t* len) {
  auto* ctx = reinterpret_cast<EVP_CIPHER_CTX*>(k->key);
  if (!ctx) return fail(EBADF);
  if (*len % 8 != 0 || *len > INT_MAX) return fail(EBADMSG);
  int out = 0;
  if (*len > 0 && (EVP_DecryptUpdate(ctx, buf, &out, buf, static_cast<int>(*len)) != 1 ||
                   static_cast<uint32_t>(out) != *len))
    return fail(EBADMSG);
  if (final) {
    // PKCS#5: the last byte gives the padding length, 1 to 8, all alike.
    if (*len == 0) return fail(EBADMSG);
    const unsigned pad = buf[*len - 1];
    if (pad < 1 || pad > 8) return fail(EBADMSG);
    for (unsigned i = 1; i <= pad; ++i)
      if (buf[*len - i] != pad) return fail(EBADMSG);
    *len -= pad;
  }
  return true;
}

void release(Key* k) {
  if (k->key) {
    EVP_CIPHER_CTX_free(reinterpret_cast<EVP_CIPHER_CTX*>(k->key));
    k->key = 0;
  }
}

bool encrypt(const char* passPhrase, const std::string& plain, std::string* out) {
  // EVP's lengths are int; the padding adds up to one block.
  if (plain.size() > static_cast<size_t>(INT_MAX) - 8) return fail(EFBIG);
  unsigned char key[16];
  if (!keyBytes(passPhrase, key)) return false;
  EVP_CIPHER_CTX* ctx = rc2Context(key, true);
  if (!ctx) return false;
  std::string cipher(plain.size() + 8, '\0');
  auto* dest = reinterpret_cast<unsigned char*>(&cipher[0]);
  int body = 0, tail = 0;
  const bool ok = EVP_EncryptUpdate(ctx, dest, &body, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, dest + body, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail(EINVAL);
  cipher.resize(static_cast<size_t>(body + tail));
  out->swap(cipher);
  return true;
}

void shutdown() {
  std::lock_guard<std::mutex> guard(g_sharedLock);
  if (Provider* prov = g_shared.exchange(nullptr, std::memory_order_acq_rel)) freeProvider(prov);
}

}  // namespace qxcrypt
