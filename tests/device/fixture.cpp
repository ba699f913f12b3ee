/*
 * Counts interrupt callbacks atomically, since another thread may run them.
 */
#include "device_fixture.h"

namespace qxtest {
std::atomic<int> g_interrupts{0};
void QXD_CALL countInterrupt() { ++g_interrupts; }
}  // namespace qxtest
