// Up to 32 periodic timers for the host, all served by one timer thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/qxos.h"
#include "timer/timer_os.h"

namespace qxtimer {

// The host's callback, called on the timer thread. It has the calling
// convention of the library's exported callback type (cdecl; the default
// of both compilers here).
using Callback = void (*)();

constexpr int32_t kMaxTimers = 32;
// The id of a delete request that deletes every timer.
constexpr int32_t kAllTimers = -1;

struct TimerEntry {
  Handle timer;
  int32_t id;
  int32_t period;
  Callback callback;
};

// One request to the table: add a timer (the table gives it its id), or
// delete the timer with the id (or all of them).
struct TimerRequest {
  enum Kind { kAdd, kDelete };
  Kind kind;
  TimerEntry entry;

  static TimerRequest add(Handle timer, int32_t period, Callback cb) { return {kAdd, {timer, 0, period, cb}}; }
  static TimerRequest remove(int32_t id) { return {kDelete, {Handle{}, id, 0, nullptr}}; }
};

// The timers in the order they were added. Its own lock: the timer thread
// reads it while a request of the host may be applied.
class TimerTable {
 public:
  enum Result { kFailed = 0, kDone = 1, kRefused = 2 };

  TimerTable() = default;
  ~TimerTable();
  TimerTable(const TimerTable&) = delete;
  TimerTable& operator=(const TimerTable&) = delete;

  // Applies one request; an add writes the new id into it. kFailed only
  // when memory ran out; kRefused when all 32 ids are in use. A delete of
  // an id not in the table is done.
  Result apply(TimerRequest& request);

  int32_t size() const;
  int32_t idAt(int32_t index) const;
  // Copies up to n timer handles, in table order; how many it copied.
  int32_t copyHandles(Handle* out, int32_t n) const;
  // The callback at index, or null when the index is past the end or
  // stillServing(), asked under the table's lock, says no.
  template <class Pred>
  Callback callbackAt(int32_t index, Pred stillServing) const {
    qx::Guard g(lock_);
    if (!stillServing() || index < 0 || index >= count_) return nullptr;
    return items_[index].callback;
  }

 private:
  // The lowest id no timer uses, or 0 (reported) when all are in use.
  int32_t firstFreeId() const REQUIRES(lock_);
  Result add(TimerEntry& entry) REQUIRES(lock_);
  Result remove(int32_t id) REQUIRES(lock_);

  mutable qx::Lock lock_;
  int32_t count_ GUARDED_BY(lock_) = 0;
  TimerEntry* items_ GUARDED_BY(lock_) = nullptr;
};

class MultiTimer {
 public:
  static MultiTimer& instance();

  // Starts the timer thread unless it runs; 1, or 0 (reported).
  int startThread();
  // Stops the thread (ending it by force after 1 s) and empties the table.
  void stopThread();
  // The new timer's id, or 0 (reported).
  int32_t addTimer(int32_t period, Callback callback);
  // 1 when the timer with the id (kAllTimers: every timer) is gone, else 0.
  int32_t deleteTimer(int32_t id);

  MultiTimer();
  ~MultiTimer();

 private:
  struct ThreadArg {
    MultiTimer* self;
    uint64_t generation;
  };
  // Posts the request and waits for the thread to apply it: 1 with the
  // applied request in *done, 0 on time-out (the request is withdrawn).
  int postAndWait(const TimerRequest& request, TimerRequest* done);
  int32_t deleteInTurn(int32_t id);
  static uint32_t threadProc(void* arg);
  // Rebuilds the thread's wait list: the request event, then every timer.
  int rebuildWaits(Handle** array, int* length);
  // Applies the posted request, if it is still posted.
  TimerTable::Result applyRequest();
  // The thread of this generation still serves the table.
  bool serving(uint64_t generation) const;
  void emptyTable();

  TimerTable table_;
  qx::Event requestEvent_;
  qx::Event readyEvent_;
  std::atomic<int32_t> stop_{0};
  // Each timer thread has a generation; one that is let go (ended, left
  // behind, or stopped from its own callback) no longer matches and serves
  // nothing more.
  std::atomic<uint64_t> generation_{0};
  qx::Thread thread_ GUARDED_BY(threadLock_);

  // The host's requests take turns; a turn is waited for at most as long as
  // a handshake, so no timer call waits longer than two handshakes.
  qx::TimedLock callers_;
  // Guards the thread handle, apart from the turns, so that starting the
  // thread never waits behind requests that wait for a thread.
  qx::Lock threadLock_;
  // Guards the request record. Each request has a number; the thread
  // records the number it applied, so a caller never takes a wake-up meant
  // for an earlier, withdrawn request as its own answer.
  qx::Lock record_;
  TimerRequest request_ GUARDED_BY(record_) = {};
  bool posted_ GUARDED_BY(record_) = false;
  uint64_t requests_ GUARDED_BY(record_) = 0;
  uint64_t postedSeq_ GUARDED_BY(record_) = 0;
  uint64_t doneSeq_ GUARDED_BY(record_) = 0;
};

}  // namespace qxtimer
