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

  ~MultiTimer();

 private:
  MultiTimer();
  int suspendAndCompletion();
  static uint32_t timerThread(void* service);
  int updateEvArray(qxtimer::Handle** array, int* length);
  // Applies the posted request, if it is still posted.
  QXTimerArray::Result applyRequest();

  TimerEntry request_{};
  QXTimerArray table_;
  qx::Event requestEvent_;
  qx::Event readyEvent_;
  std::atomic<int32_t> stop_{0};
  qx::Thread thread_;

  // Serialises the host's requests.
  qx::Lock callers_;
  // Guards the thread handle. Apart from callers_, so that starting the
  // thread never waits behind requests that wait for a thread.
  qx::Lock threadLock_;
  // Guards the request record: a request is applied only while posted, and
  // a caller whose handshake timed out withdraws it, so it never takes
  // effect later.
  qx::Lock record_;
  bool posted_ = false;
  bool completed_ = false;
};
