// Operating-system services shared by the subsystems: locks, events, threads,
// the last system error and the debugger output. One implementation per
// platform (qxos_win32.cpp, qxos_linux.cpp); everything else is portable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/qxthreadsafety.h"

namespace qx {

// Exit code of a thread that still runs (STILL_ACTIVE on Windows).
constexpr uint32_t kStillActive = 259;
// Result of waitAny when the time ran out; failures give kWaitFailed.
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
constexpr int kInfinite = -1;

#ifdef _WIN32
using NativeWaitable = void*;  // HANDLE
constexpr uint32_t kOutOfMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
#else
using NativeWaitable = int;    // a pollable file descriptor
constexpr uint32_t kOutOfMemory = 12;  // ENOMEM
#endif

// The calling thread's last system error (GetLastError / errno).
uint32_t lastError();
void setLastError(uint32_t code);
// The system's text for an error code, ending in a line break as the Windows
// texts do. False when the system has no text for it.
bool systemErrorText(uint32_t code, char* buf, size_t size);
// The system error of a read or write on a line that hung up, and of an
// open of a port that is not there.
uint32_t hungUpError();
uint32_t noPortError();
// The calling process's id.
uint32_t processId();

// Writes one string to the debugger output.
void debugOutput(const char* text);
// Test hook: when set, debugOutput hands every string to it instead.
using DebugSink = void (*)(const char* text);
void setDebugSink(DebugSink sink);

// Mutual-exclusion lock between threads. Recursive: on Windows it is a
// critical section, which a thread that holds it may enter again, and the
// POSIX build uses a recursive mutex so that both builds behave alike.
// Nothing in the library relies on it: a build with an error-checking mutex
// in its place ran the unit, device, loader and soak tests without one lock
// taken twice on a thread. Keep it so: a nested take would hide an order
// between two locks that is really a single lock. The compiler's lock
// check (clang) treats it as not recursive, so it flags a nested take.
class CAPABILITY("mutex") Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() ACQUIRE();
  void unlock() RELEASE();

 private:
  alignas(8) unsigned char storage_[48];
};

// Holds a lock for a scope.
class SCOPED_CAPABILITY Guard {
 public:
  explicit Guard(Lock& l) ACQUIRE(l) : l_(l) { l_.lock(); }
  ~Guard() RELEASE() { l_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Lock& l_;
};

// An unnamed event, private to the process. Copies refer to the same event;
// the event is destroyed with its last copy, so a thread that keeps a copy
// never waits on a closed or reused handle.
class Event {
 public:
  Event() = default;
  // Creates an event; invalid on failure with the last error set.
  static Event create(bool manualReset, bool initiallySignalled);
  bool valid() const { return static_cast<bool>(obj_); }
  bool set() const;
  bool reset() const;
  // Waits for the event alone: 0 signalled, kWaitTimeout, kWaitFailed.
  int wait(int timeoutMs) const;
  void close() { obj_.reset(); }
  NativeWaitable native() const;
  // For auto-reset events on POSIX: takes the signal after a wait reported it.
  // Returns false when another waiter took it first.
  bool consume() const;

  struct Obj;

 private:
  std::shared_ptr<Obj> obj_;
};

// Waits for any one of n events: the lowest signalled position, kWaitTimeout
// or kWaitFailed (last error set).
int waitAny(const Event* const* events, int n, int timeoutMs);

// A thread with an exit code, started by the library.
//
// A thread that will not stop is ended by force (endByForce). A thread that
// is ended by force never releases what it holds, so the library's threads
// count how deep they are in the library's own code (LibraryScope): a thread
// is terminated only while it runs the host's code or waits holding nothing
// (OutsideLibrary), and never while it may hold a library lock. Otherwise,
// and always on POSIX, where no thread can be ended safely, it is left
// behind: marked abandoned, its waits woken, and the library kept loaded
// until it has ended. An abandoned thread does nothing more to the device.
class Thread {
 public:
  using Proc = uint32_t (*)(void* arg);
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool start(Proc proc, void* arg);  // false with the last error set
  bool valid() const { return static_cast<bool>(ctl_); }
  // Waits up to timeoutMs for the thread to end; true when it has ended.
  bool waitFor(int timeoutMs);
  bool exitCode(uint32_t* code) const;
  // Terminates the thread if it holds nothing of the library's (true), else
  // leaves it behind, abandoned (false).
  bool endByForce();
  void raisePriority();
  // Forgets the thread. One that still runs is left to end by itself, and
  // the library stays loaded until it has.
  void close();
  // The calling thread is this thread.
  bool isCurrent() const;

  // True on a thread that endByForce gave up on.
  static bool currentAbandoned();
  // Signalled once the calling thread is abandoned; invalid on the host's
  // own threads. Waits inside the exports include it.
  static Event currentAbandonEvent();
  // True while a thread that the library left behind may still run.
  static bool anyLeftBehind();
  // How deep the calling library thread is in library code (negative: about
  // to be terminated); null on the host's threads.
  static std::atomic<int>* currentDepth();

  struct Ctl;

 private:
  std::shared_ptr<Ctl> ctl_;
};

// Marks library code on the library's own threads (every export entered
// from a callback); nothing on the host's threads.
class LibraryScope {
 public:
  LibraryScope();
  ~LibraryScope();
  LibraryScope(const LibraryScope&) = delete;
  LibraryScope& operator=(const LibraryScope&) = delete;
};

// The opposite, around a host callback or a wait that holds nothing: while
// in it, the thread may be terminated.
class OutsideLibrary {
 public:
  OutsideLibrary();
  ~OutsideLibrary();
  OutsideLibrary(const OutsideLibrary&) = delete;
  OutsideLibrary& operator=(const OutsideLibrary&) = delete;
};

// Keeps the library loaded while the device is up, so that a host that
// unloads it without bringing the device down leaves it loaded instead of
// pulling the code from under its threads. Not counted: one hold at a time.
void holdLibrary();
void releaseLibrary();
// Keeps the library loaded until the process ends, for threads that run its
// code to the end of the process.
void pinLibrary();

// Windows: true once the process is exiting (the other threads are gone,
// possibly in the middle of the library's work); the teardown is skipped.
bool processExiting();
void setProcessExiting();

// A lock with a bounded wait, for turns that may be held for a long time.
// Not recursive.
class TimedLock {
 public:
  TimedLock();
  // True when the lock was taken within timeoutMs; false on time-out or when
  // the calling thread was abandoned meanwhile.
  bool lock(int timeoutMs);
  void unlock();

 private:
  Event free_;
};

// The process-wide state of a subsystem: made on first use, destroyed at
// unload, but kept when a thread that the library left behind may still use
// it (the library is then kept loaded anyway, and freeing it would pull it
// from under that thread at process exit).
template <class T>
class Resident {
 public:
  Resident() : p_(new T) {}
  ~Resident() {
    if (!Thread::anyLeftBehind() && !processExiting()) delete p_;
  }
  Resident(const Resident&) = delete;
  Resident& operator=(const Resident&) = delete;
  T& get() { return *p_; }

 private:
  T* p_;
};

// Milliseconds of a steady clock, for deadlines.
int64_t monotonicMs();
// Microseconds of a steady clock, for the line trace.
int64_t monotonicUs();

// Sleeps for the given milliseconds; 0 gives up the rest of the time slice.
void sleepMs(int ms);

}  // namespace qx
