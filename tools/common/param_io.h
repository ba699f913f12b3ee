// Reading and writing parameter files as the library sees them, for the
// tools that make them (qxparams, qxmon calibrate).
#pragma once

#include <string>

namespace qxparamio {

// The bytes the library's reader delivers for a file, and whether it took
// the file for encrypted. False when the reader could not open or read it.
bool plainTextOf(const std::string& path, std::string* out, bool* encrypted);

// The cipher text of plain under the pass-phrase setting, made so that the
// reader takes it for encrypted: the reader looks for a byte with the top
// bit set among bytes 2 to 511, and a short cipher text may have none, so
// blank lines (which change no parameter) are added to *plain until one
// has. Returns "" or why it could not.
std::string encryptForReader(std::string* plain, std::string* out);

// The system's text for the last error, without its line break.
std::string lastErrorText();

}  // namespace qxparamio
