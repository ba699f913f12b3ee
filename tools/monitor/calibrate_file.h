// The parameter file that a calibration writes: checked before the first
// step (the folder takes a file, an existing file can be read), then the six
// calibration keys replaced or added with every other line kept, the old
// file backed up, the new one written to a temporary file, read back with
// the library's own parser and only then renamed over the old one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxcal {

extern const char* const kKeys[6];  // AO.x AO.y AO.z AS.x AS.y AS.z

class ParamOutput {
 public:
  // "" when the file can be written, or the one line that says why not.
  std::string prepare(const std::string& path, bool encrypt);

  bool exists() const { return exists_; }
  bool encrypted() const { return encrypt_; }  // how it will be written
  bool wasEncrypted() const { return wasEncrypted_; }
  const std::string& path() const { return path_; }
  // The values the existing file gives the six keys (false: not there).
  bool oldValue(int key, int32_t* v) const;

  // The new text: the six keys replaced in place or added at the end.
  std::string merged(const int32_t values[6]) const;
  // Writes it; "" or why nothing was written. *backup gets the backup's
  // name when there was an old file.
  std::string commit(const int32_t values[6], std::string* backup);

 private:
  std::string path_, dir_;
  bool exists_ = false, encrypt_ = false, wasEncrypted_ = false;
  std::string oldText_;  // the old file's text, as the library's reader gives it
  std::vector<std::string> oldBytes_;
  std::string oldRaw_;   // the old file's bytes, for the backup
  bool have_[6] = {false, false, false, false, false, false};
  int32_t old_[6] = {0, 0, 0, 0, 0, 0};
  int mode_ = -1;  // the old file's permissions, kept (POSIX)
};

}  // namespace qxcal
