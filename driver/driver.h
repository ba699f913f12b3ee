// What the library's load and unload need of the driver (driver.cpp).
#pragma once

namespace qxdriver {
// Makes the driver's own state, at the library's load.
void touchState();
// Brings the device down at unload, without letting go of the library's hold.
void unload();
}  // namespace qxdriver
