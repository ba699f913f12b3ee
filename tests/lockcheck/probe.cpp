// A probe for the lock check: with no seed it must compile clean under
// -Wthread-safety -Werror; each seed is a fault the check must refuse.
#include "common/qxos.h"

namespace {

struct Counter {
  qx::Lock lock;
  int count GUARDED_BY(lock) = 0;
};

void addLocked(Counter& c) REQUIRES(c.lock) { ++c.count; }

}  // namespace

int probe(Counter& c) {
  qx::Guard g(c.lock);
  addLocked(c);
#if defined(QX_SEED_NESTED)
  qx::Guard again(c.lock);
#endif
  return c.count;
}

#if defined(QX_SEED_UNLOCKED)
int unlockedRead(Counter& c) { return c.count; }
#endif
#if defined(QX_SEED_UNLOCKED_CALL)
void unlockedCall(Counter& c) { addLocked(c); }
#endif
