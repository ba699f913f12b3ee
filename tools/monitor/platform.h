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

// Local time, ISO 8601 with milliseconds and the offset from UTC.
std::string wallClock();
// The full path that a name relative to the current folder stands for.
std::string fullPath(const std::string& relative);
bool underWine();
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
