// What the monitor needs from the system, one file per platform.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qxmon {
namespace platform {

// The library, or nullptr with *why saying what to do.
void* loadLibrary(const std::string& path, std::string* why);
void* symbol(void* library, const char* name);
// The library beside the monitor, for when --lib is not given.
std::string defaultLibrary();

// Set for this process before the library is loaded (Windows: both the
// process environment and the C runtime's copy, which the DLL reads).
void setEnv(const char* name, const std::string& value);
// nullptr when not set.
const char* getEnv(const char* name);

// Local time, ISO 8601 with milliseconds and the offset from UTC; agoUs
// microseconds before now.
std::string wallClock(long long agoUs = 0);
// The full path that a name relative to the current folder stands for.
std::string fullPath(const std::string& relative);
bool underWine();

// A path for a file of this process's own in the system's temporary folder
// ("" when there is none): PREFIX, the process id, ".txt".
std::string tempFile(const char* prefix);
bool removeFile(const std::string& path);
// Removes what earlier runs left of such files (Windows: a library that
// still held one open when its run ended); the ones in use stay.
void removeLeftovers(const char* prefix);
// Cuts a file back to nothing; false when it cannot.
bool truncateFile(const std::string& path);
// What a path names when it is no file to write a recording into: "a
// character device", "a FIFO", "the device name COM3"; "" for a plain file
// or a name that does not exist yet.
std::string deviceKind(const std::string& path);

// The current folder ("" when it cannot be had), and a change of it.
std::string currentDir();
bool changeDir(const std::string& dir);
// Whether two file names are the same name here (Windows: in any case).
bool sameFileName(const std::string& a, const std::string& b);
// Ctrl-C and termination requests set the flag.
void onStopRequest(std::atomic<bool>* flag);

// For the live view's server.
// Fills buf with n bytes from the system's random source; false with *why.
bool randomBytes(unsigned char* buf, size_t n, std::string* why);
// Makes a listening socket's address this process's alone: a second
// monitor on the same port is refused instead of sharing or taking it.
void exclusiveAddress(uintptr_t socket);
// What the last failed socket call said, in words.
std::string socketError();

}  // namespace platform
}  // namespace qxmon
