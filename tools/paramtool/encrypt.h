// Encryption of parameter files for the tool (the library only reads them):
// RC2-CBC under the key from the pass phrase, as the reader expects.
#pragma once

#include <string>

// Encrypts plain text with PKCS#5 padding; false on failure, with why.
bool encryptParameters(const std::string& plain, const char* passPhrase, std::string* out, std::string* why);
