// The part of a library thread's control block that both platforms share,
// and the count of threads left behind. Internal to common/.
#pragma once

#include <atomic>

#include "common/qxos.h"

namespace qx::detail {

constexpr int kRunning = 0, kLeftBehind = 1, kExited = 2;

struct ThreadState {
  Thread::Proc proc = nullptr;
  void* arg = nullptr;
  std::atomic<bool> abandoned{false};
  std::atomic<int> depth{1};  // the thread procedure is library code
  std::atomic<int> state{kRunning};
  Event abandonEv;
};

// Readies a new state for proc(arg); false when its event could not be made.
bool prepare(ThreadState* st, Thread::Proc proc, void* arg);
// Runs the procedure on its new thread, which counts as that library thread
// meanwhile; the procedure's exit code.
uint32_t run(ThreadState* st);

// The library thread the caller runs on, or null on the host's threads.
ThreadState* current();
// Leaves the thread behind: marks it abandoned and wakes its waits first
// when abandon is set, then counts it while it runs. False when it had
// already ended (nothing is counted).
bool markLeftBehind(ThreadState* st, bool abandon);
// At the end of the thread's procedure: true when it had been left behind
// (it is no longer counted).
bool markExited(ThreadState* st);

}  // namespace qx::detail
