#include "timer/multitimer.h"

#include <cstdlib>
#include <new>

#include "common/qxerror.h"
#include "common/qxreports.h"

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
  qx::report(qxmsg::kTimerTableFull);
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
      qx::report(qxmsg::kTimerTableNoMemory);
      return kFailed;
    }
    items = static_cast<TimerEntry*>(block);
    return kDone;
  }
  const int32_t id = checkVacantID();
  if (id == 0) return kRefused;
  void* block = std::realloc(items, static_cast<size_t>(count + 1) * sizeof(TimerEntry));
  if (!block) {
    qx::report(qxmsg::kTimerTableNoMemory);
    return kFailed;
  }
  items = static_cast<TimerEntry*>(block);
  req.id = id;
  items[count++] = req;
  return kDone;
}

// ---- MultiTimer

MultiTimer& MultiTimer::instance() {
  static qx::Resident<MultiTimer> m;
  return m.get();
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

namespace {
// Holds a turn of the host's requests for a scope.
class Turn {
 public:
  explicit Turn(qx::TimedLock& l) : l_(l), held_(l.lock(kHandshakeMs)) {}
  ~Turn() {
    if (held_) l_.unlock();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool held() const { return held_; }

 private:
  qx::TimedLock& l_;
  bool held_;
};

void reportTimeOut() {
  if (!qx::Thread::currentAbandoned()) qx::report(qxmsg::kTimerRequestTimedOut);
}
}  // namespace

int MultiTimer::suspendAndCompletion(const TimerEntry& request, TimerEntry* done) {
  uint64_t mine;
  {
    qx::Guard g(record_);
    request_ = request;
    mine = postedSeq_ = ++requests_;
    posted_ = true;
    readyEvent_.reset();
  }
  requestEvent_.set();
  const qx::Event abandon = qx::Thread::currentAbandonEvent();
  const qx::Event* waits[2] = {&readyEvent_, &abandon};
  const int64_t deadline = qx::monotonicMs() + kHandshakeMs;
  for (;;) {
    const int64_t left = deadline - qx::monotonicMs();
    if (left > 0) qx::waitAny(waits, abandon.valid() ? 2 : 1, static_cast<int>(left));
    qx::Guard g(record_);
    if (doneSeq_ == mine) {
      if (done) *done = request_;
      return 1;
    }
    if (qx::monotonicMs() >= deadline || qx::Thread::currentAbandoned()) {
      // Withdrawn: it never takes effect later.
      if (postedSeq_ == mine) posted_ = false;
      break;
    }
    // A wake-up that was not for this request; the thread sets the event
    // under the same lock, so none meant for it is lost.
    readyEvent_.reset();
  }
  reportTimeOut();
  return 0;
}

QXTimerArray::Result MultiTimer::applyRequest() {
  qx::Guard g(record_);
  if (!posted_) return QXTimerArray::kDone;
  posted_ = false;
  QXTimerArray::Result r = table_.AddDelTimer(request_);
  doneSeq_ = postedSeq_;
  readyEvent_.set();
  return r;
}

bool MultiTimer::serving(uint64_t generation) const {
  return generation_.load() == generation && !qx::Thread::currentAbandoned();
}

void MultiTimer::emptyTable() {
  TimerEntry all{qxtimer::invalidHandle(), -1, 0, nullptr};
  table_.AddDelTimer(all);
  qx::Guard g(record_);
  posted_ = false;
}

int32_t MultiTimer::AddTimer(int32_t period, QXD_Callback callback) {
  if (period == 0) {
    qx::report(qxmsg::kTimerZeroTick);
    return 0;
  }
  if (!callback) {
    qx::report(qxmsg::kTimerNoCallback);
    return 0;
  }
  Turn turn(callers_);
  if (qx::Thread::currentAbandoned()) return 0;
  if (!turn.held()) {
    reportTimeOut();
    return 0;
  }
  qxtimer::Handle timer = qxtimer::create();
  if (!qxtimer::arm(timer, period)) {
    qx::reportSystemError(qxmsg::kTimerSetWaitableTimer);
    qxtimer::close(timer);
    return 0;
  }
  TimerEntry done{};
  const int32_t id = suspendAndCompletion(TimerEntry{timer, 0, period, callback}, &done) ? done.id : 0;
  if (id == 0) qxtimer::close(timer);
  return id;
}

int32_t MultiTimer::deleteWithTurn(int32_t id) {
  {
    qx::Guard t(threadLock_);
    uint32_t code = 0;
    if (thread_.valid() && !thread_.exitCode(&code)) {
      qx::report(qxmsg::kTimerDeleteNoThreadStatus);
      return 0;
    }
    if (!thread_.valid() || code != qx::kStillActive) {
      // No thread serves the table: the delete is applied here, so that no
      // thread started later serves the timer again.
      TimerEntry del{qxtimer::invalidHandle(), id, 0, nullptr};
      table_.AddDelTimer(del);
      return 1;
    }
  }
  return suspendAndCompletion(TimerEntry{qxtimer::invalidHandle(), id, 0, nullptr}, nullptr);
}

int32_t MultiTimer::DeleteTimer(int32_t id) {
  Turn turn(callers_);
  if (qx::Thread::currentAbandoned()) return 0;
  if (!turn.held()) {
    reportTimeOut();
    return 0;
  }
  return deleteWithTurn(id);
}

int MultiTimer::CreateTimerThread() {
  qx::Guard g(threadLock_);
  if (thread_.valid()) {
    uint32_t code = 0;
    if (!thread_.exitCode(&code)) {
      qx::report(qxmsg::kTimerCreateNoThreadStatus);
      return 0;
    }
    if (code == qx::kStillActive) return 1;
    thread_.close();
  }
  stop_ = 0;
  const uint64_t generation = generation_.fetch_add(1) + 1;
  auto* arg = new (std::nothrow) ThreadArg{this, generation};
  if (!arg) qx::setLastError(qx::kOutOfMemory);
  if (!arg || !thread_.start(timerThread, arg)) {
    const uint32_t e = qx::lastError();
    delete arg;
    qx::setLastError(e);
    qx::reportSystemError(qxmsg::kTimerCreateThread);
    return 0;
  }
  return 1;
}

void MultiTimer::destroyTimerThread() {
  {
    qx::Guard t(threadLock_);
    if (thread_.isCurrent()) {
      // From a timer callback: the thread cannot serve its own request. It
      // is let go (it ends once the callback returns) and the table,
      // which no other thread serves now, is emptied here.
      stop_ = 1;
      generation_.fetch_add(1);
      thread_.close();
      emptyTable();
      return;
    }
  }
  {
    // The stop flag and the delete-all go together, so no other request
    // can be the one that ends the thread before the table is emptied.
    Turn turn(callers_);
    stop_ = 1;
    if (turn.held() && !qx::Thread::currentAbandoned()) {
      deleteWithTurn(-1);
    } else {
      requestEvent_.set();  // the thread wakes and sees the stop flag
    }
  }
  qx::Guard t(threadLock_);
  if (thread_.valid()) {
    if (!thread_.waitFor(1000)) {
      thread_.endByForce();
      qx::report(qxmsg::kTimerThreadTerminated);
    }
    thread_.close();
  }
  // Whatever the thread did, no timer created before this fires again.
  generation_.fetch_add(1);
  emptyTable();
}

int MultiTimer::updateEvArray(qxtimer::Handle** array, int* length) {
  int32_t n;
  {
    qx::Guard g(table_.lock);
    n = table_.count;
  }
  void* block = std::realloc(*array, static_cast<size_t>(n + 1) * sizeof(qxtimer::Handle));
  if (!block) {
    qx::report(qxmsg::kTimerEventsNoMemory);
    return 0;
  }
  *array = static_cast<qxtimer::Handle*>(block);
  (*array)[0] = requestEvent_.native();
  qx::Guard g(table_.lock);
  for (int32_t i = 0; i < n && i < table_.count; ++i) (*array)[i + 1] = table_.items[i].timer;
  *length = n + 1;
  return 1;
}

uint32_t MultiTimer::timerThread(void* arg) {
  MultiTimer* self = static_cast<ThreadArg*>(arg)->self;
  const uint64_t generation = static_cast<ThreadArg*>(arg)->generation;
  delete static_cast<ThreadArg*>(arg);
  qxtimer::Handle* waits = nullptr;
  int length = 0;
  if (!self->updateEvArray(&waits, &length)) return 0;
  bool letGo = false;
  for (;;) {
    if (!self->serving(generation)) {
      letGo = true;
      break;
    }
    int r;
    {
      qx::OutsideLibrary waiting;
      r = qxtimer::waitAny(waits, length);
    }
    if (!self->serving(generation)) {
      letGo = true;
      break;
    }
    if (r == 0) {
      const QXTimerArray::Result applied = self->applyRequest();
      const int rebuilt = self->updateEvArray(&waits, &length);
      if (applied == QXTimerArray::kFailed || !rebuilt || self->stop_ == 1) break;
      continue;
    }
    QXD_Callback cb = nullptr;
    {
      qx::Guard g(self->table_.lock);
      if (!self->serving(generation)) {
        letGo = true;
        break;
      }
      if (r >= 1 && r <= self->table_.count) cb = self->table_.items[r - 1].callback;
    }
    if (!cb) {
      qx::reportSystemError(qxmsg::kTimerWaitForMultiple);
      break;
    }
    if (!self->serving(generation)) {
      letGo = true;
      break;
    }
    qx::OutsideLibrary host;
    cb();
  }
  // A thread that was let go leaves quietly; one that ends releases a
  // caller waiting in the handshake.
  if (!letGo) {
    qx::Guard g(self->record_);
    self->readyEvent_.set();
  }
  std::free(waits);
  return 1;
}
