// Files and cryptography of the parameter-file reader on POSIX (OpenSSL).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <mutex>
#include <string>

#include "params/fileio.h"

namespace qxfile {

Handle invalid() { return -1; }

Handle openRead(const char* name) {
  std::string path(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;  // a folder cannot be opened as a file, as on Windows
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;  // a pipe, device or socket could block or never end
  else if (st.st_size > static_cast<off_t>(kMaxFileSize))
    err = EFBIG;
  else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool rewind(Handle h) { return ::lseek(static_cast<int>(h), 0, SEEK_SET) == 0; }

bool read(Handle h, void* buf, uint32_t size, uint32_t* got) {
  uint32_t total = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (total < size) {
    ssize_t n = ::read(static_cast<int>(h), p + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  *got = total;
  return true;
}

bool position(Handle h, uint32_t* pos) {
  off_t p = ::lseek(static_cast<int>(h), 0, SEEK_CUR);
  if (p < 0) return false;
  *pos = static_cast<uint32_t>(p);
  return true;
}

bool size(Handle h, uint32_t* size) {
  struct stat st;
  if (::fstat(static_cast<int>(h), &st) != 0) return false;
  *size = static_cast<uint32_t>(st.st_size);
  return true;
}

void close(Handle h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

}  // namespace qxfile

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
}  // namespace

namespace {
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
    // Not kept: the next file tries again.
    freeProvider(prov);
    return nullptr;
  }
  g_shared.store(prov, std::memory_order_release);
  return prov;
}

Provider* provider(Handles* h) {
  Provider* prov = sharedProvider();
  h->provider = reinterpret_cast<uintptr_t>(prov);
  return prov;
}
}  // namespace

bool sha1(Handles* h, const void* data, size_t len, unsigned char out[20]) {
  Provider* prov = provider(h);
  if (!prov) return fail(ENOSYS);
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(prov->ctx, "SHA1", nullptr);
  const bool ok = md && EVP_Digest(data, len, out, &n, md, nullptr) == 1 && n == 20;
  EVP_MD_free(md);
  return ok || fail(EINVAL);
}

bool makeKeyFromBytes(Handles* h, const unsigned char key[16]) {
  Provider* prov = provider(h);
  if (!prov) return fail(ENOSYS);
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(prov->ctx, "RC2-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  size_t keyBits = 128;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &keyBits),
                          OSSL_PARAM_construct_end()};
  const unsigned char iv[8] = {0};
  // The effective key length is set before the key, which depends on it.
  const bool ok = rc2 && ctx && EVP_DecryptInit_ex2(ctx, rc2, nullptr, nullptr, params) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(ctx, 16) == 1 &&
                  EVP_DecryptInit_ex2(ctx, nullptr, key, iv, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  EVP_CIPHER_free(rc2);
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return fail(EINVAL);
  }
  h->key = reinterpret_cast<uintptr_t>(ctx);
  return true;
}

bool makeKey(const char* passPhrase, Handles* h) {
  unsigned char digest[20];
  return sha1(h, passPhrase, 4, digest) && makeKeyFromBytes(h, digest);
}

bool decrypt(Handles* h, bool final, unsigned char* buf, uint32_t* len) {
  auto* ctx = reinterpret_cast<EVP_CIPHER_CTX*>(h->key);
  if (!ctx) return fail(EBADF);
  if (*len % 8 != 0) return fail(EBADMSG);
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

void release(Handles* h) {
  if (h->key) {
    EVP_CIPHER_CTX_free(reinterpret_cast<EVP_CIPHER_CTX*>(h->key));
    h->key = 0;
  }
  h->hash = 0;
  h->provider = 0;  // the shared context stays for the next file
}

void shutdown() {
  std::lock_guard<std::mutex> guard(g_sharedLock);
  if (Provider* prov = g_shared.exchange(nullptr, std::memory_order_acq_rel)) freeProvider(prov);
}

}  // namespace qxcrypt
