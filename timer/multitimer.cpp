#include "timer/multitimer.h"

#include <cstdlib>
#include <new>

#include "common/qxerror.h"
#include "common/qxreports.h"

namespace qxtimer {
namespace {
constexpr int kHandshakeMs = 1000;
}  // namespace

// ---- TimerTable

TimerTable::~TimerTable() {
  for (int32_t i = 0; i < count_; ++i) close(items_[i].timer);
  std::free(items_);
}

int32_t TimerTable::firstFreeId() const {
  for (int32_t id = 1; id <= kMaxTimers; ++id) {
    bool used = false;
    for (int32_t i = 0; i < count_ && !used; ++i) used = items_[i].id == id;
    if (!used) return id;
  }
  qx::report(qxmsg::kTimerTableFull);
  return 0;
}

TimerTable::Result TimerTable::apply(TimerRequest& request) {
  qx::Guard g(lock_);
  return request.kind == TimerRequest::kDelete ? remove(request.entry.id) : add(request.entry);
}

TimerTable::Result TimerTable::remove(int32_t id) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count_; ++i) {
    if (id == kAllTimers || items_[i].id == id) {
      close(items_[i].timer);
    } else {
      items_[kept++] = items_[i];
    }
  }
  count_ = kept;
  if (kept == 0) return kDone;
  void* block = std::realloc(items_, static_cast<size_t>(kept) * sizeof(TimerEntry));
  if (!block) {
    qx::report(qxmsg::kTimerTableNoMemory);
    return kFailed;
  }
  items_ = static_cast<TimerEntry*>(block);
  return kDone;
}

TimerTable::Result TimerTable::add(TimerEntry& entry) {
  const int32_t id = firstFreeId();
  if (id == 0) return kRefused;
  void* block = std::realloc(items_, static_cast<size_t>(count_ + 1) * sizeof(TimerEntry));
  if (!block) {
    qx::report(qxmsg::kTimerTableNoMemory);
    return kFailed;
  }
  items_ = static_cast<TimerEntry*>(block);
  entry.id = id;
  items_[count_++] = entry;
  return kDone;
}

int32_t TimerTable::size() const {
  qx::Guard g(lock_);
  return count_;
}

int32_t TimerTable::idAt(int32_t index) const {
  qx::Guard g(lock_);
  return index >= 0 && index < count_ ? items_[index].id : 0;
}

int32_t TimerTable::copyHandles(Handle* out, int32_t n) const {
  qx::Guard g(lock_);
  int32_t i = 0;
  for (; i < n && i < count_; ++i) out[i] = items_[i].timer;
  return i;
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

int MultiTimer::postAndWait(const TimerRequest& request, TimerRequest* done) {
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

TimerTable::Result MultiTimer::applyRequest() {
  qx::Guard g(record_);
  if (!posted_) return TimerTable::kDone;
  posted_ = false;
  TimerTable::Result r = table_.apply(request_);
  doneSeq_ = postedSeq_;
  readyEvent_.set();
  return r;
}

bool MultiTimer::serving(uint64_t generation) const {
  return generation_.load() == generation && !qx::Thread::currentAbandoned();
}

void MultiTimer::emptyTable() {
  TimerRequest all = TimerRequest::remove(kAllTimers);
  table_.apply(all);
  qx::Guard g(record_);
  posted_ = false;
}

int32_t MultiTimer::addTimer(int32_t period, Callback callback) {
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
  Handle timer = create();
  if (!arm(timer, period)) {
    qx::reportSystemError(qxmsg::kTimerSetWaitableTimer);
    close(timer);
    return 0;
  }
  TimerRequest done{};
  const int32_t id = postAndWait(TimerRequest::add(timer, period, callback), &done) ? done.entry.id : 0;
  if (id == 0) close(timer);
  return id;
}

int32_t MultiTimer::deleteInTurn(int32_t id) {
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
      TimerRequest del = TimerRequest::remove(id);
      table_.apply(del);
      return 1;
    }
  }
  return postAndWait(TimerRequest::remove(id), nullptr);
}

int32_t MultiTimer::deleteTimer(int32_t id) {
  Turn turn(callers_);
  if (qx::Thread::currentAbandoned()) return 0;
  if (!turn.held()) {
    reportTimeOut();
    return 0;
  }
  return deleteInTurn(id);
}

int MultiTimer::startThread() {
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
  if (!arg || !thread_.start(threadProc, arg)) {
    const uint32_t e = qx::lastError();
    delete arg;
    qx::setLastError(e);
    qx::reportSystemError(qxmsg::kTimerCreateThread);
    return 0;
  }
  return 1;
}

void MultiTimer::stopThread() {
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
      deleteInTurn(kAllTimers);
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

int MultiTimer::rebuildWaits(Handle** array, int* length) {
  const int32_t n = table_.size();
  void* block = std::realloc(*array, static_cast<size_t>(n + 1) * sizeof(Handle));
  if (!block) {
    qx::report(qxmsg::kTimerEventsNoMemory);
    return 0;
  }
  *array = static_cast<Handle*>(block);
  (*array)[0] = requestEvent_.native();
  // Only the serving thread adds timers, so the table cannot grow meanwhile.
  *length = table_.copyHandles(*array + 1, n) + 1;
  return 1;
}

uint32_t MultiTimer::threadProc(void* arg) {
  MultiTimer* self = static_cast<ThreadArg*>(arg)->self;
  const uint64_t generation = static_cast<ThreadArg*>(arg)->generation;
  delete static_cast<ThreadArg*>(arg);
  Handle* waits = nullptr;
  int length = 0;
  if (!self->rebuildWaits(&waits, &length)) return 0;
  bool letGo = false;
  for (;;) {
    if (!self->serving(generation)) {
      letGo = true;
      break;
    }
    int r;
    {
      qx::OutsideLibrary waiting;
      r = waitAny(waits, length);
    }
    if (!self->serving(generation)) {
      letGo = true;
      break;
    }
    if (r == 0) {
      const TimerTable::Result applied = self->applyRequest();
      const int rebuilt = self->rebuildWaits(&waits, &length);
      if (applied == TimerTable::kFailed || !rebuilt || self->stop_ == 1) break;
      continue;
    }
    bool stillServing = true;
    const Callback cb = self->table_.callbackAt(r - 1, [&] { return stillServing = self->serving(generation); });
    if (!stillServing) {
      letGo = true;
      break;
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

}  // namespace qxtimer
