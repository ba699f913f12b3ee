// What the link's reader thread uses of the open port, per platform.
#pragma once

#include <cstdint>

namespace qxcom {
// Steps of the open that touch the device (path, open, settings, events).
bool openDevice(uint32_t portNumber);
// Sessions of the port, kept under the transmit lock.
void beginSession();
void endSession();
// False (with the write's report) when session is set and not the current.
bool sessionCurrent(uint32_t session);
#ifdef _WIN32
void* handle();          // HANDLE of the port, INVALID_HANDLE_VALUE when closed
void* readOverlapped();  // OVERLAPPED* used by the reader's ReadFile
#else
int fd();  // descriptor of the port, -1 when closed
#endif
}  // namespace qxcom
