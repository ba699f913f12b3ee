#include "timer/multitimer.h"

#include <cstdlib>

#include "common/qxerror.h"

namespace {
constexpr int32_t kMaxTimers = 32;
constexpr int kHandshakeMs = 1000;
}  // namespace

// ---- QXTimerArray

QXTimerArray::~QXTimerArray() {
  for (int32_t i = 0; i < count; ++i) qxtimer::close(items[i].timer);
  std::free(items);
}

int32_t QXTimerArray::checkVacantID() const {
  for (int32_t id = 1; id <= kMaxTimers; ++id) {
    bool used = false;
    for (int32_t i = 0; i < count && !used; ++i) used = items[i].id == id;
    if (!used) return id;
  }
  QXErrorReport(0, "QXTimerArray::checkVacantID : No more timer can be added.");
  return 0;
}

QXTimerArray::Result QXTimerArray::AddDelTimer(TimerEntry& req) {
  qx::Guard g(lock);
  if (req.timer == qxtimer::invalidHandle()) {
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (req.id == -1 || items[i].id == req.id) {
        qxtimer::close(items[i].timer);
      } else {
        items[kept++] = items[i];
      }
    }
    count = kept;
    if (kept == 0) return kDone;
    void* block = std::realloc(items, static_cast<size_t>(kept) * sizeof(TimerEntry));
    if (!block) {
      QXErrorReport(0, "QXTimerArray::AddDelTimer : Malloc failed.");
      return kFailed;
    }
    items = static_cast<TimerEntry*>(block);
    return kDone;
  }
  const int32_t id = checkVacantID();
  if (id == 0) return kRefused;
  void* block = std::realloc(items, static_cast<size_t>(count + 1) * sizeof(TimerEntry));
  if (!block) {
    QXErrorReport(0, "QXTimerArray::AddDelTimer : Malloc failed.");
    return kFailed;
  }
  items = static_cast<TimerEntry*>(block);
  req.id = id;
  items[count++] = req;
  return kDone;
}

// ---- MultiTimer

MultiTimer& MultiTimer::instance() {
  static MultiTimer m;
  return m;
}

MultiTimer::MultiTimer() {
  requestEvent_ = qx::Event::create(false, false);
  readyEvent_ = qx::Event::create(true, false);
}

MultiTimer::~MultiTimer() {
  readyEvent_.close();
  requestEvent_.close();
  // The table closes its remaining timers as it is destroyed.
}

int MultiTimer::suspendAndCompletion() {
  readyEvent_.reset();
  requestEvent_.set();
  if (readyEvent_.wait(kHandshakeMs) != qx::kWaitTimeout) {
    qx::Guard g(record_);
    posted_ = false;
    return 1;
  }
  {
    qx::Guard g(record_);
    if (completed_) return 1;  // applied just as the wait ran out
    posted_ = false;           // withdrawn: it never takes effect later
  }
  QXErrorReport(0, "MultiTimer::suspendAndCompletion : Wait timed out.");
  return 0;
}

QXTimerArray::Result MultiTimer::applyRequest() {
  qx::Guard g(record_);
  if (!posted_) return QXTimerArray::kDone;
  posted_ = false;
  QXTimerArray::Result r = table_.AddDelTimer(request_);
  completed_ = true;
  return r;
}

int32_t MultiTimer::AddTimer(int32_t period, QXD_Callback callback) {
  if (period == 0) {
    QXErrorReport(0, "MultiTimer::AddTimer : Timer tick must be larger than 0.");
    return 0;
  }
  if (!callback) {
    QXErrorReport(0, "MultiTimer::AddTimer : Callback function is not specified.");
    return 0;
  }
  qx::Guard g(callers_);
  if (qx::Thread::currentAbandoned()) return 0;
  qxtimer::Handle timer = qxtimer::create();
  if (!qxtimer::arm(timer, period)) {
    QXErrorReport(1, "MultiTimer::AddTimer : SetWaitableTimer");
    qxtimer::close(timer);
    return 0;
  }
  {
    qx::Guard r(record_);
    request_ = TimerEntry{timer, 0, period, callback};
    posted_ = true;
    completed_ = false;
  }
  int32_t id = 0;
  if (suspendAndCompletion()) {
    qx::Guard r(record_);
    if (completed_) id = request_.id;
  }
  if (id == 0) qxtimer::close(timer);
  return id;
}

int32_t MultiTimer::DeleteTimer(int32_t id) {
  qx::Guard g(callers_);
  if (qx::Thread::currentAbandoned()) return 0;
  {
    qx::Guard t(threadLock_);
    if (!thread_.valid()) return 1;
    uint32_t code = 0;
    if (!thread_.exitCode(&code)) {
      QXErrorReport(0, "MultiTimer::DeleteTimer : Can't get thread status.");
      return 0;
    }
    if (code != qx::kStillActive) return 1;
  }
  {
    qx::Guard r(record_);
    request_ = TimerEntry{qxtimer::invalidHandle(), id, 0, nullptr};
    posted_ = true;
    completed_ = false;
  }
  return suspendAndCompletion();
}

int MultiTimer::CreateTimerThread() {
  qx::Guard g(threadLock_);
  if (thread_.valid()) {
    uint32_t code = 0;
    if (!thread_.exitCode(&code)) {
      QXErrorReport(0, "MultiTimer::CreateTimerThread : Can't get thread status.");
      return 0;
    }
    if (code == qx::kStillActive) return 1;
    thread_.close();
  }
  stop_ = 0;
  if (!thread_.start(timerThread, this)) {
    QXErrorReport(1, "MultiTimer::CreateTimerThread : CreateThread");
    return 0;
  }
  return 1;
}

void MultiTimer::destroyTimerThread() {
  {
    // The stop flag and the delete-all go together, so no other request
    // can be the one that ends the thread before the table is emptied.
    qx::Guard g(callers_);
    stop_ = 1;
    DeleteTimer(-1);
  }
  qx::Guard g(threadLock_);
  if (thread_.valid()) {
    if (!thread_.waitFor(1000)) {
      thread_.terminate();
      QXErrorReport(0, "MultiTimer::destroyTimerThread : Timer thread is terminated forcely.");
    }
    thread_.close();
  }
}

int MultiTimer::updateEvArray(qxtimer::Handle** array, int* length) {
  int32_t n;
  {
    qx::Guard g(table_.lock);
    n = table_.count;
  }
  void* block = std::realloc(*array, static_cast<size_t>(n + 1) * sizeof(qxtimer::Handle));
  if (!block) {
    QXErrorReport(0, "MultiTimer::updateEvArray : Malloc failed.");
    return 0;
  }
  *array = static_cast<qxtimer::Handle*>(block);
  (*array)[0] = requestEvent_.native();
  qx::Guard g(table_.lock);
  for (int32_t i = 0; i < n && i < table_.count; ++i) (*array)[i + 1] = table_.items[i].timer;
  *length = n + 1;
  return 1;
}

uint32_t MultiTimer::timerThread(void* service) {
  auto* self = static_cast<MultiTimer*>(service);
  qxtimer::Handle* waits = nullptr;
  int length = 0;
  if (!self->updateEvArray(&waits, &length)) return 0;
  for (;;) {
    const int r = qxtimer::waitAny(waits, length);
    if (qx::Thread::currentAbandoned()) {
      std::free(waits);
      return 1;
    }
    if (r == 0) {
      const QXTimerArray::Result applied = self->applyRequest();
      const int rebuilt = self->updateEvArray(&waits, &length);
      if (applied == QXTimerArray::kFailed || !rebuilt || self->stop_ == 1) break;
      self->readyEvent_.set();
      continue;
    }
    QXD_Callback cb = nullptr;
    {
      qx::Guard g(self->table_.lock);
      if (r >= 1 && r <= self->table_.count) cb = self->table_.items[r - 1].callback;
    }
    if (!cb) {
      QXErrorReport(1, "MultiTimer::timerThread : WaitForMulti");
      break;
    }
    cb();
    if (qx::Thread::currentAbandoned()) {
      std::free(waits);
      return 1;
    }
  }
  self->readyEvent_.set();
  std::free(waits);
  return 1;
}
