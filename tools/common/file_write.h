// Writing a file that others may rely on, for the tools that write
// parameter files (qxparams, qxmon calibrate): a new file is written whole
// and flushed before it counts, and a file that is there is replaced only
// by renaming a complete new one over it, its old bytes kept as a backup.
#pragma once

#include <functional>
#include <string>

namespace qxfile {

// The bytes of a file; false (errno set) when it cannot be read.
bool readAll(const std::string& path, std::string* out);

// A name beside the file that is not taken yet: base + tag, then base + tag
// + "2", and so on; "" when none of the first 999 is free.
std::string freeName(const std::string& base, const char* tag);

// Makes a file that did not exist with these bytes, on the disk before it
// returns; mode is its permissions (POSIX), -1 for the default. "" or why
// not; a part written is removed again.
std::string writeNew(const std::string& path, const std::string& bytes, int mode);

// Puts bytes in the place of the file at path: writes them to a temporary
// file beside it, lets check look at that file ("" or why it is refused),
// keeps the old file's bytes (oldBytes, null when there was no file) as
// path.bak (.bak2, ... when taken) and renames the temporary file over
// path. "" or why nothing was changed; *backup gets the backup's name.
std::string replace(const std::string& path, const std::string& bytes, const std::string* oldBytes, int mode,
                    const std::function<std::string(const std::string& tmp)>& check, std::string* backup);

// The platform's part (file_write_<os>.cpp).
namespace os {
int openNew(const char* path);  // created, never opened when it exists; -1 with errno
int writeSome(int fd, const char* bytes, size_t n);
int setMode(int fd, int mode);  // 0, or -1 with errno
int flushToDisk(int fd);
int closeFd(int fd);
bool replaceFile(const std::string& from, const std::string& to);
std::string lastSystemError();  // after replaceFile failed
const char* pathSeparators();    // what ends a folder's part of a path
bool newFilesUseCrLf();          // the system's line end for a text file made new
}  // namespace os

}  // namespace qxfile
