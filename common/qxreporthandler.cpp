#include "common/qxreporthandler.h"

#include <atomic>
#include <deque>
#include <string>

namespace {

// Kept reports beyond this many are dropped, oldest first, so that a
// reader that reports with nobody to hand them on cannot grow the queue
// without bound.
constexpr size_t kMaxDeferred = 256;

struct HandlerState {
  qx::Lock lock;  // the handler, its context and the kept reports
  QXD_ReportHandler handler GUARDED_BY(lock) = nullptr;
  void* context GUARDED_BY(lock) = nullptr;
  // Handler calls in progress: those that began since the handler was last
  // set, and those of the handlers before, which a setter waits for.
  uint64_t generation GUARDED_BY(lock) = 0;
  int current GUARDED_BY(lock) = 0;
  int older GUARDED_BY(lock) = 0;
  std::deque<std::string> deferred GUARDED_BY(lock);
  qx::Event pending = qx::Event::create(false, false);
};

HandlerState& state() {
  static qx::Resident<HandlerState> s;
  return s.get();
}

// Set while a handler is set: a report with none set costs one load.
std::atomic<bool> g_set{false};
// Set at unload: no handler is called any more.
std::atomic<bool> g_dropped{false};
// How many handler calls the calling thread is inside (a handler may call
// into the library, which may report).
thread_local int t_inHandler = 0;
thread_local bool t_defers = false;

void call(HandlerState& s, const char* text) {
  QXD_ReportHandler handler;
  void* context;
  uint64_t generation;
  {
    qx::Guard g(s.lock);
    handler = s.handler;
    context = s.context;
    generation = s.generation;
    // Counted under the lock, so that a setter that swapped the handler
    // either sees this call or this call sees the new handler.
    if (handler) ++s.current;
  }
  if (!handler) return;
  // Not marked as the host's code (OutsideLibrary): a thread ended by force
  // in here would leave its call counted, and every later setter waiting.
  ++t_inHandler;
  handler(text, context);
  --t_inHandler;
  qx::Guard g(s.lock);
  if (generation == s.generation) {
    --s.current;
  } else {
    --s.older;
  }
}

}  // namespace

namespace qx {

void setReportHandler(QXD_ReportHandler handler, void* context) {
  if (g_dropped.load()) return;
  HandlerState& s = state();
  {
    Guard g(s.lock);
    s.handler = handler;
    s.context = context;
    ++s.generation;
    s.older += s.current;
    s.current = 0;
    g_set.store(handler != nullptr);
    if (!handler) s.deferred.clear();
  }
  // The previous handler's context may be freed once this returns: wait for
  // the calls that began before (the new handler's calls are not waited
  // for, so a stream of reports cannot hold this up). A handler that sets
  // the handler would wait for itself, and two of them for each other, so
  // inside a handler this does not wait.
  if (t_inHandler > 0) return;
  for (;;) {
    {
      Guard g(s.lock);
      if (s.older == 0) return;
    }
    sleepMs(1);
  }
}

void deliverReport(const char* text) {
  if (!g_set.load() || g_dropped.load() || t_inHandler > 0) return;
  HandlerState& s = state();
  if (!t_defers) {
    call(s, text);
    return;
  }
  try {
    Guard g(s.lock);
    if (s.deferred.size() == kMaxDeferred) s.deferred.pop_front();
    s.deferred.emplace_back(text);
  } catch (...) {
    return;  // out of memory: the report is on the debugger output still
  }
  s.pending.set();
}

void deferReportsOfThisThread() { t_defers = true; }

Event deferredReportsEvent() { return state().pending; }

void deliverDeferredReports() {
  if (g_dropped.load() || t_inHandler > 0) return;
  HandlerState& s = state();
  for (;;) {
    std::string text;
    {
      Guard g(s.lock);
      if (s.deferred.empty()) return;
      text.swap(s.deferred.front());
      s.deferred.pop_front();
    }
    call(s, text.c_str());
  }
}

void dropReportHandler() {
  g_dropped.store(true);
  g_set.store(false);
}

void touchReportHandler() { state(); }

}  // namespace qx
