// What the library's load and unload, and the link, need of the driver
// (driver.cpp).
#pragma once

#include <cstdint>

namespace qxdriver {
// The link's line handler, on the reader thread: a measurement frame goes to
// the register file and the accelerometer, and wakes the interrupt dispatch;
// other lines are not the driver's.
void onLine(const char* line, uint64_t seq);
// Makes the driver's own state, at the library's load.
void touchState();
// Brings the device down at unload, without letting go of the library's hold.
void unload();
}  // namespace qxdriver
