// Operating-system services shared by the subsystems: locks, events, threads,
// the last system error and the debugger output. One implementation per
// platform (qxos_win32.cpp, qxos_posix.cpp); everything else is portable.
#pragma once

#include <cstdint>
#include <memory>

namespace qx {

// Exit code of a thread that still runs (STILL_ACTIVE on Windows).
constexpr uint32_t kStillActive = 259;
// Result of waitAny when the time ran out; failures give kWaitFailed.
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
constexpr int kInfinite = -1;

#ifdef _WIN32
using NativeWaitable = void*;  // HANDLE
#else
using NativeWaitable = int;    // a pollable file descriptor
#endif

// The calling thread's last system error (GetLastError / errno).
uint32_t lastError();
void setLastError(uint32_t code);
// The system's text for an error code, ending in a line break as the Windows
// texts do. False when the system has no text for it.
bool systemErrorText(uint32_t code, char* buf, size_t size);

// Writes one string to the debugger output.
void debugOutput(const char* text);
// Test hook: when set, debugOutput hands every string to it instead.
using DebugSink = void (*)(const char* text);
void setDebugSink(DebugSink sink);

// Mutual-exclusion lock between threads; recursive like a critical section.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock();
  void unlock();

 private:
  alignas(8) unsigned char storage_[48];
};

class Guard {
 public:
  explicit Guard(Lock& l) : l_(l) { l_.lock(); }
  ~Guard() { l_.unlock(); }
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

// A thread with an exit code. terminate() ends a thread by force where the
// platform can (Windows); on POSIX there is no safe way, so the thread is
// detached and marked abandoned, and the library's thread procedures leave as
// soon as they see the mark.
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
  void terminate();
  void raisePriority();
  void close();

  // True on a thread that terminate() gave up on.
  static bool currentAbandoned();

  struct Ctl;

 private:
  std::shared_ptr<Ctl> ctl_;
};

// Milliseconds of a steady clock, for deadlines.
int64_t monotonicMs();

// Sleeps for the given milliseconds; 0 gives up the rest of the time slice.
void sleepMs(int ms);

}  // namespace qx
