// Platform periodic timers: first expiry one period after arming, then every
// period; waited on together with the request event in one wait.
#pragma once

#include <cstdint>

#include "common/qxos.h"

namespace qxtimer {

using Handle = qx::NativeWaitable;

// A new auto-resetting timer; arming fails for one that was not created.
Handle create();
// Arms the timer for the period; false with the last error set. A negative
// period is refused, as the platform documents for its waitable timers.
bool arm(Handle timer, int32_t periodMs);
void close(Handle timer);
// Waits without limit for any of the n objects; the lowest signalled
// position (a timer's signal and the request event's are consumed), or -1.
int waitAny(const Handle* objects, int n);

}  // namespace qxtimer
