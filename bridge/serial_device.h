// The port's platform code: the same calls in serial_win32.cpp and
// serial_posix.cpp (the build takes one), under the portable serial.cpp.
#pragma once

#include <cstdint>

#include "common/qxos.h"

namespace qxcom {
// One transmission at a time (serial.cpp): held to write and to close.
qx::Lock& txLock();

// Finds, opens and sets up COM<n>; false after the failing step's report.
// What was opened stays for closeDevice.
bool openDevice(uint32_t n);
void closeDevice() REQUIRES(txLock());
bool deviceOpen();
// Writes one byte and waits until it has gone; false after the report.
bool writeByte(const unsigned char* byte) REQUIRES(txLock());
// The system's error code for a write to a port that is closed.
uint32_t closedPortError();
}  // namespace qxcom
