// Up to 32 periodic timers for the host, all served by one timer thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/qxos.h"
#include "driver/qx5120.h"
#include "timer/timer_os.h"

struct TimerEntry {
  qxtimer::Handle timer;  // invalidHandle() marks a delete request
  int32_t id;
  int32_t period;
  QXD_Callback callback;
};

class QXTimerArray {
 public:
  enum Result { kFailed = 0, kDone = 1, kRefused = 2 };

  QXTimerArray() = default;
  ~QXTimerArray();
  QXTimerArray(const QXTimerArray&) = delete;
  QXTimerArray& operator=(const QXTimerArray&) = delete;

  // Applies one add or delete request; for an add writes the id into it.
  // kFailed only when memory ran out; kRefused when all 32 ids are in use.
  Result AddDelTimer(TimerEntry& request);
  int32_t checkVacantID() const;

  int32_t count = 0;
  TimerEntry* items = nullptr;
  qx::Lock lock;
};

class MultiTimer {
 public:
  static MultiTimer& instance();

  int CreateTimerThread();
  void destroyTimerThread();
  int32_t AddTimer(int32_t period, QXD_Callback callback);
  int32_t DeleteTimer(int32_t id);

  MultiTimer();
  ~MultiTimer();

 private:
  struct ThreadArg {
    MultiTimer* self;
    uint64_t generation;
  };
  // Posts the request and waits for the thread to apply it: 1 with the
  // applied request in *done, 0 on time-out (the request is withdrawn).
  int suspendAndCompletion(const TimerEntry& request, TimerEntry* done);
  int32_t deleteWithTurn(int32_t id);
  static uint32_t timerThread(void* arg);
  int updateEvArray(qxtimer::Handle** array, int* length);
  // Applies the posted request, if it is still posted.
  QXTimerArray::Result applyRequest();
  // The thread of this generation still serves the table.
  bool serving(uint64_t generation) const;
  void emptyTable();

  QXTimerArray table_;
  qx::Event requestEvent_;
  qx::Event readyEvent_;
  std::atomic<int32_t> stop_{0};
  // Each timer thread has a generation; one that is let go (ended, left
  // behind, or stopped from its own callback) no longer matches and serves
  // nothing more.
  std::atomic<uint64_t> generation_{0};
  qx::Thread thread_;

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
  TimerEntry request_{};
  bool posted_ = false;
  uint64_t requests_ = 0;
  uint64_t postedSeq_ = 0;
  uint64_t doneSeq_ = 0;
};
