// The portable parts of the shared OS services: the library-code scopes of
// the library's threads and the timed lock.
#include <atomic>

#include "common/qxos.h"

namespace qx {

namespace {
// Enters library code on a library thread. A negative depth marks a thread
// that is about to be terminated: it goes no further into the library.
void enter(std::atomic<int>* depth) {
  for (;;) {
    int d = depth->load();
    if (d < 0) {
      sleepMs(1000);
      continue;
    }
    if (depth->compare_exchange_weak(d, d + 1)) return;
  }
}
}  // namespace

LibraryScope::LibraryScope() {
  if (std::atomic<int>* d = Thread::currentDepth()) enter(d);
}
LibraryScope::~LibraryScope() {
  if (std::atomic<int>* d = Thread::currentDepth()) d->fetch_sub(1);
}
OutsideLibrary::OutsideLibrary() {
  if (std::atomic<int>* d = Thread::currentDepth()) d->fetch_sub(1);
}
OutsideLibrary::~OutsideLibrary() {
  if (std::atomic<int>* d = Thread::currentDepth()) enter(d);
}

TimedLock::TimedLock() : free_(Event::create(false, true)) {}

bool TimedLock::lock(int timeoutMs) {
  const Event abandon = Thread::currentAbandonEvent();
  if (!abandon.valid()) return free_.wait(timeoutMs) == 0;
  const Event* both[2] = {&free_, &abandon};
  return waitAny(both, 2, timeoutMs) == 0;
}

void TimedLock::unlock() { free_.set(); }

}  // namespace qx
