// What the benchmarks need of the system: the same calls in
// bench_os_win32.cpp and bench_os_linux.cpp (the build takes one), under
// the portable qxbench.cpp.
#pragma once

#include <memory>
#include <string>

namespace qxbench {

// True in the Linux build; the Windows build runs under Wine, where the
// figures of the Linux-only sections are not measured.
extern const bool kNative;

// The process's CPU seconds, user and system.
double processCpuSeconds();
// The Wine server's CPU seconds (it does part of a Windows program's work)
// and whether they are known: from the server QX_WINESERVER_PID names; 0
// and false natively or when it is not known.
double wineserverCpuSeconds();
bool wineserverCounted();

// The bare line: the port, opened and driven without the library.
class BareLine {
 public:
  BareLine();
  ~BareLine();
  // Opens the port of that name ("COM5").
  bool open(const std::string& port);
  void close();
  // Writes one byte at a time, then reads up to and including a CR.
  bool exchange(const char* cmd, bool awaitLine = true);
  // CPU share of the process while it waits for characters that never come.
  double idleCpuPercent(int seconds);

  // The two-thread loop: a reader thread reads the line and wakes the
  // sender on the library's wake-up primitive (an event) at each carriage
  // return; the sender writes as above and waits for that wake-up.
  // With dispatch, the library's frame path instead: the reader wakes a
  // second thread on that event, which calls the host's callback.
  bool startReader(void (*dispatch)() = nullptr);
  void stopReader();
  bool exchangeViaReader(const char* cmd);
  // Writes a command as exchange does, without waiting for anything.
  void writeCommand(const char* cmd);

 private:
  struct Os;
  std::unique_ptr<Os> os_;
};

// A bare periodic timer of the system's (a timerfd, a waitable timer) on a
// thread of its own, calling tick at each expiry.
class BareTimer {
 public:
  BareTimer(int periodMs, void (*tick)());
  ~BareTimer();

 private:
  struct Os;
  std::unique_ptr<Os> os_;
};

// The bare loop beside the library's 32 timers at 1 ms: 32 timers of the
// system's at 1 ms, their first expiries spread over the period, served one
// a wait on one thread for about a second, calling tick at each expiry.
// False where there is no such loop (the Windows build): nothing ran.
bool spreadTimerLoop(void (*tick)());

// Runs this program again with args; its standard output, false where it
// could not be run or this build runs no child (the Windows build).
bool runSelf(const std::string& args, std::string* out);
// Makes folder the current one.
bool enterFolder(const char* folder);

}  // namespace qxbench
