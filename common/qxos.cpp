// The portable parts of the shared OS services: the state every library
// thread keeps, the library-code scopes and the timed lock.
#include <atomic>

#include "common/qxos.h"
#include "common/qxos_thread.h"

namespace qx {

namespace detail {
namespace {
thread_local ThreadState* t_self = nullptr;
std::atomic<int> g_leftBehind{0};  // threads left behind that still run
}  // namespace

bool prepare(ThreadState* st, Thread::Proc proc, void* arg) {
  st->proc = proc;
  st->arg = arg;
  st->abandonEv = Event::create(true, false);
  return st->abandonEv.valid();
}

uint32_t run(ThreadState* st) {
  t_self = st;
  const uint32_t code = st->proc(st->arg);
  t_self = nullptr;
  return code;
}

ThreadState* current() { return t_self; }

bool markLeftBehind(ThreadState* st, bool abandon) {
  if (abandon) {
    st->abandoned = true;
    st->abandonEv.set();
  }
  g_leftBehind.fetch_add(1);
  int expected = kRunning;
  if (st->state.compare_exchange_strong(expected, kLeftBehind)) return true;
  g_leftBehind.fetch_sub(1);
  return false;
}

bool markExited(ThreadState* st) {
  if (st->state.exchange(kExited) != kLeftBehind) return false;
  g_leftBehind.fetch_sub(1);
  return true;
}
}  // namespace detail

bool Thread::currentAbandoned() { return detail::t_self && detail::t_self->abandoned.load(); }

std::atomic<int>* Thread::currentDepth() { return detail::t_self ? &detail::t_self->depth : nullptr; }

Event Thread::currentAbandonEvent() { return detail::t_self ? detail::t_self->abandonEv : Event(); }

bool Thread::anyLeftBehind() { return detail::g_leftBehind.load() > 0; }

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
