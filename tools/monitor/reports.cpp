#include "tools/monitor/reports.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/qxreports.h"

namespace qxmon {
namespace reports {

// The capture's answer to a sync mark (see reports_linux.cpp).
void handleSyncMark(unsigned long n);

namespace {

const char kPrefix[] = "QX Error Report : ";

struct State {
  std::mutex lock;
  std::string pending;  // text not yet cut into lines
  std::vector<std::string>* scope = nullptr;
  bool scopeQuiet = false;
  std::string lossText;
  // The reader's own end, kept apart: a write that fails with the same
  // hang-up may be reported first, and the reader's report says more.
  std::string readerLossText;
  bool readerLost = false;
  std::condition_variable readerLostCv;
  std::vector<std::string> seen;  // distinct reports, for seen()
};
State& state() {
  static State s;
  return s;
}
std::atomic<Printer> g_printer{nullptr};
std::atomic<Printer> g_observer{nullptr};
std::atomic<int> g_total{0};
std::atomic<bool> g_lineLost{false};

// Reports that mean the line is gone: the reader thread ended with an
// error, or a write or a queue query failed.
bool meansLineLost(const std::string& t) {
  if (t.rfind("QXDB::ThreadProc : ", 0) == 0) return t.find(qxmsg::kReaderStrayReply) == std::string::npos;
  return t.rfind("QXCOM_Tx : WriteFile", 0) == 0 || t.rfind("QXCOM_Tx : GetOverlapped", 0) == 0 ||
         t.rfind("QXCOM_GetInBuf", 0) == 0;
}

// Takes one report; returns whether it is to be shown.
bool take(State& s, const std::string& text) {
  // Said when the library serves its simulated board: news, not an error.
  if (text.find(qxmsg::kOpenSimulated) == std::string::npos) ++g_total;
  if (meansLineLost(text)) {
    s.lossText = text;
    g_lineLost = true;
    if (text.rfind("QXDB::ThreadProc : ", 0) == 0 && !s.readerLost) {
      s.readerLossText = text;
      s.readerLost = true;
      s.readerLostCv.notify_all();
    }
  }
  if (s.seen.size() < 64) {
    bool known = false;
    for (const auto& k : s.seen) known = known || k == text;
    if (!known) s.seen.push_back(text);
  }
  if (s.scope) s.scope->push_back(text);
  return !(s.scope && s.scopeQuiet);
}

}  // namespace

void setPrinter(Printer p) { g_printer = p; }
void setObserver(Printer p) { g_observer = p; }

void feed(const char* text, size_t n) {
  std::vector<std::string> show, all;
  std::string others;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.pending.append(text, n);
    for (;;) {
      // A sync mark is one write of its own; it may fall between the two
      // writes of a report, so it is taken out wherever it stands.
      const size_t mark = s.pending.find(kSyncMark);
      const size_t nl = s.pending.find('\n');
      if (mark != std::string::npos && (nl == std::string::npos || mark < nl)) {
        const size_t end = s.pending.find('\n', mark);
        if (end == std::string::npos) break;
        const unsigned long seq = std::strtoul(s.pending.c_str() + mark + 1, nullptr, 10);
        s.pending.erase(mark, end - mark + 1);
        handleSyncMark(seq);
        continue;
      }
      if (nl == std::string::npos) break;
      std::string line = s.pending.substr(0, nl + 1);
      s.pending.erase(0, nl + 1);
      if (line.rfind(kPrefix, 0) == 0) {
        std::string t = line.substr(sizeof kPrefix - 1);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        if (take(s, t)) show.push_back(t);
        all.push_back(t);
      } else {
        others += line;
      }
    }
  }
  if (!others.empty()) passOn(others.data(), others.size());
  if (Printer p = g_observer.load())
    for (const auto& t : all) p(t);
  if (Printer p = g_printer.load())
    for (const auto& t : show) p(t);
}

// What is left at the end of the capture, not cut into lines.
void flushPending() {
  std::string rest;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    rest.swap(s.pending);
  }
  if (!rest.empty()) passOn(rest.data(), rest.size());
}

int total() { return g_total.load(); }

bool takeLineLoss(std::string* text) {
  if (!g_lineLost.exchange(false)) return false;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  *text = s.lossText;
  return true;
}

void clearLineLoss() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  g_lineLost = false;
  s.readerLost = false;
}

std::string lineLossText(const std::string& taken, int waitMs) {
  if (taken.rfind("QXDB::ThreadProc : ", 0) == 0) return taken;
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  if (!s.readerLostCv.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return s.readerLost; })) return taken;
  return s.readerLossText + "; a write failed too: " + taken;
}

bool seen(const char* text) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (const auto& k : s.seen)
    if (k.find(text) != std::string::npos) return true;
  return false;
}

namespace {
// One scope at a time, on the monitor's main thread.
std::vector<std::string> g_scopeReports;
}  // namespace

Scope::Scope(bool quiet) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  g_scopeReports.clear();
  s.scope = &g_scopeReports;
  s.scopeQuiet = quiet;
}

Scope::~Scope() {
  if (open_) finish();
}

std::vector<std::string> Scope::finish() {
  sync();
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  open_ = false;
  s.scope = nullptr;
  std::vector<std::string> r;
  r.swap(g_scopeReports);
  return r;
}

}  // namespace reports
}  // namespace qxmon
