/*
 * Hashes the start of the pass phrase into a key with SHA-1, then encrypts and pads the text in a
 * private OpenSSL context that holds the legacy provider, so the process's default context is left
 * as it was.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "encrypt.h"
#include "params/fileio.h"

bool encryptParameters(const std::string& plain, const char* passPhrase, std::string* out, std::string* why) {
  qxcrypt::Handles h;
  unsigned char key[20];
  // The hash takes four bytes of passPhrase, so it must be at least that long. Of the 20 digest
  // bytes the cipher uses the first 16.
  if (!qxcrypt::sha1(&h, passPhrase, 4, key)) {
    *why = "SHA-1 is not available";
    qxcrypt::release(&h);
    return false;
  }
  qxcrypt::release(&h);
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(ctx, "default");
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(ctx, "RC2-CBC", nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  size_t bits = 128;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits), OSSL_PARAM_construct_end()};
  const unsigned char iv[8] = {0};
  // The padding adds 1 to 8 bytes, so 16 spare ones are enough: 10 bytes of text become 16, and 16
  // become 24.
  out->assign(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = rc2 && c && EVP_EncryptInit_ex2(c, rc2, nullptr, nullptr, params) == 1 &&
            EVP_CIPHER_CTX_set_key_length(c, 16) == 1 && EVP_EncryptInit_ex2(c, nullptr, key, iv, nullptr) == 1 &&
            EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(&(*out)[0]), &n1,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(&(*out)[n1]), &n2) == 1;
  if (ok) out->resize(static_cast<size_t>(n1 + n2));
  else *why = "RC2 is not available (OpenSSL's legacy provider)";
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(rc2);
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (base) OSSL_PROVIDER_unload(base);
  OSSL_LIB_CTX_free(ctx);
  return ok;
}
