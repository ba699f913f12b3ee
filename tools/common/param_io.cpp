/*
 * Passes parameter files through the library's own reader and cipher, both under
 * ParameterPassPhrase, so that the tools and the library agree on the content.
 */
#include "tools/common/param_io.h"

#include <cstdio>

#include "common/qxos.h"
#include "params/crypto.h"
#include "params/textfile.h"

namespace qxparamio {

bool plainTextOf(const std::string& path, std::string* out, bool* encrypted) {
  TextFileReader r(ParameterPassPhrase());
  if (!r.Open(path.c_str())) return false;
  *encrypted = r.encrypted();
  out->clear();
  int32_t eof = 0;
  while (eof == 0) {
    char c = 0;
    if (!r.Read(&c, 1, &eof)) return false;
    // A byte that arrives together with the end mark is kept; c still being zero there means that
    // none came.
    if (!eof || c) out->push_back(c);
  }
  return true;
}

std::string encryptForReader(std::string* plain, std::string* out) {
  // Up to 65 encryptions, each after the first with one more newline: the third try encrypts the
  // text plus two. The caller's *plain keeps these additions.
  for (int tries = 0; tries <= 64; ++tries) {
    if (!qxcrypt::encrypt(ParameterPassPhrase(), *plain, out)) return "cannot encrypt: " + lastErrorText();
    for (size_t i = 2; i < out->size() && i < 512; ++i)
      if (static_cast<unsigned char>((*out)[i]) & 0x80) return "";
    *plain += "\n";
  }
  return "cannot make a cipher text that reads as encrypted";
}

std::string lastErrorText() {
  const uint32_t code = qx::lastError();
  char text[256];
  if (!qx::systemErrorText(code, text, sizeof text))
    std::snprintf(text, sizeof text, "error 0x%X", static_cast<unsigned>(code));
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace qxparamio
