// The host's report handler (QXD_SetReportHandler): each report's exact
// text, in order and on the thread that made it, besides the debugger
// output; calls back into the library from inside it; removal while
// reports arrive.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qxreports.h"
#include "device_fixture.h"

namespace qxtest {
namespace {

const char kPrefix[] = "QX Error Report : ";
const std::string kSimulated = std::string(qxmsg::kOpenSimulated) + "\r\n";

// What a handler was given, and on which thread.
struct Seen {
  std::mutex m;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;
  std::function<void(const char*)> also;  // more to do inside the call

  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return texts;
  }
};

void QXD_CALL record(const char* text, void* context) {
  Seen* s = static_cast<Seen*>(context);
  // The simulation build reports its board at each start-up; the capture of
  // the debugger output counts it apart, so it is left out here too.
  if (text == kSimulated) return;
  {
    std::lock_guard<std::mutex> g(s->m);
    s->texts.push_back(text);
    s->threads.push_back(std::this_thread::get_id());
  }
  if (s->also) s->also(text);
}

class ReportHandlerTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    dir_.reset(new TempDir);
    dir_->write("QX5120Prms.ini", "AO.x=0\nAO.y=0\nAO.z=0\nAS.x=64\nAS.y=64\nAS.z=64\n");
  }
  void TearDown() override {
    QXD_SetReportHandler(nullptr, nullptr);
    DeviceTest::TearDown();
    dir_.reset();
  }
  // The debugger output's reports, without the prefix.
  static std::vector<std::string> debuggerTexts() {
    std::vector<std::string> out;
    for (const std::string& r : reports().all()) out.push_back(r.substr(std::strlen(kPrefix)));
    return out;
  }
  std::unique_ptr<TempDir> dir_;
};

struct Fault {
  const char* name;
  std::function<void(TempDir&)> act;  // with the device up and the handler set
  std::vector<std::string> want;      // each exact, or its start when it ends in '*'
  // Reports of the port's reader come on another thread: their order with
  // the host thread's is not fixed, the order within each thread is.
  bool twoThreads = false;
};

bool matches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') return got.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
  return got == want;
}

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "  [" + s + "]\n";
  return out.empty() ? "  (none)\n" : out;
}

const std::string kNoReply = std::string(qxmsg::kSendNoReply) + "\r\n";
const std::string kStray = std::string(qxmsg::kReaderStrayReply) + "\r\n";

TEST_F(ReportHandlerTest, EachFaultsReportsReachTheHandlerExactlyAndInOrder) {
  const Fault faults[] = {
      {"no parameter file",
       [](TempDir& d) {
         QXD_DeinitDevice();
         d.remove("QX5120Prms.ini");
         ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
       },
       {"EncFRead::Open (0x2): *"}},
      {"a wrong port",
       [](TempDir&) {
         QXD_DeinitDevice();
         EXPECT_EQ(QXD_InitDevice("COM0"), 0);
       },
       {"QXCOM_Open : The port number(0) is invalid.\r\n"}},
      {"a silent board",
       [](TempDir&) {
         Sim::get().silent(true);
         uint8_t b[2];
         QXD_RxData(0xE1, b, 2);
         Sim::get().silent(false);
       },
       {kNoReply, kNoReply}},
      {"a late reply",
       [](TempDir&) {
         Sim::get().delayOnce(1100);
         uint8_t b[6];
         QXD_RxData(0xE1, b, 6);
       },
       {kNoReply}},
      {"a doubled reply",
       [](TempDir&) {
         Sim::get().doubledOnce(0);
         uint8_t b[6];
         QXD_RxData(0xE1, b, 6);
       },
       {kStray},
       true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    sim().reset();
    QXD_DeinitDevice();
    dir_->write("QX5120Prms.ini", "AO.x=0\n");
    up();
    Seen seen;
    QXD_SetReportHandler(record, &seen);
    f.act(*dir_);
    QXD_SetReportHandler(nullptr, nullptr);
    const std::vector<std::string> got = seen.get();
    if (!f.twoThreads) {
      // The handler got what the debugger output got, in the same order.
      EXPECT_EQ(got, debuggerTexts()) << "handler:\n" << lines(got) << "debugger output:\n" << reports().dump();
      ASSERT_EQ(got.size(), f.want.size()) << lines(got);
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(matches(got[i], f.want[i])) << "report " << i << ": " << lines(got);
    } else {
      // The reader's report, and whatever the host's read made of the copy
      // (the same texts as the debugger output's).
      std::vector<std::string> a = got, b = debuggerTexts();
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << "handler:\n" << lines(got) << "debugger output:\n" << reports().dump();
      EXPECT_NE(std::find(got.begin(), got.end(), f.want[0]), got.end()) << lines(got);
    }
    reports().clear();
  }
}

TEST_F(ReportHandlerTest, ItRunsOnTheThreadThatReported) {
  up();
  Seen seen;
  QXD_SetReportHandler(record, &seen);
  QXD_RxData(0xE1, nullptr, 1);  // on this thread
  sim().doubledOnce(0);
  uint8_t b[6];
  QXD_RxData(0xE1, b, 6);  // the copy is seen by the port's reader
  auto strayAt = [&]() -> size_t {
    std::lock_guard<std::mutex> g(seen.m);
    for (size_t i = 0; i < seen.texts.size(); ++i)
      if (seen.texts[i] == kStray) return i;
    return 0;
  };
  ASSERT_TRUE(waitFor([&] { return strayAt() > 0; })) << lines(seen.get());
  QXD_SetReportHandler(nullptr, nullptr);
  const size_t stray = strayAt();
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.texts[0], "QXD_RxData : The buffer is NULL.\r\n");
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  EXPECT_NE(seen.threads[stray], std::this_thread::get_id());
  // (the port's reader hands its reports to the interrupt dispatch thread)
}

// A handler that reads registers from inside its call: on the host's
// thread the reads run (the board's read fails, silent, and its own report
// reaches the debugger output but not the handler again). A report of the
// port's reader reaches the handler on another thread, where a read from
// the board works: the reader goes on reading its reply.
TEST_F(ReportHandlerTest, AHandlerMayReadRegistersFromInsideTheCall) {
  up();
  Seen seen;
  std::atomic<int> calls{0};
  std::atomic<int64_t> innerMs{-1};
  uint8_t innerStatus = 0xAA, innerBoard = 0;
  std::atomic<bool> strayOnly{false};
  seen.also = [&](const char* text) {
    if (strayOnly.load() && text != kStray) return;
    if (calls.fetch_add(1) != 0) return;
    const int64_t t0 = nowMs();
    QXD_RxData(0xC0, &innerStatus, 1);
    QXD_RxData(0xE1, &innerBoard, 1);
    innerMs = nowMs() - t0;
  };
  QXD_SetReportHandler(record, &seen);
  sim().silent(true);
  uint8_t b = 0;
  QXD_RxData(0xE1, &b, 1);
  sim().silent(false);
  EXPECT_EQ(seen.get(), std::vector<std::string>{kNoReply});
  EXPECT_EQ(innerStatus, 0);
  EXPECT_EQ(innerBoard, QXD_NO_REPLY_BYTE);
  EXPECT_EQ(reports().all().size(), 2u) << reports().dump();  // the handler's own read's report too

  // From the reader's thread, in a fresh session (the board's copy of a
  // reply is a stray one only while the link is in step).
  QXD_DeinitDevice();
  sim().reset();
  up();
  seen.texts.clear();
  calls = 0;
  innerBoard = 0;
  innerMs = -1;
  sim().setReg(0xE1, 0x5A);
  strayOnly = true;
  sim().doubledOnce(0);
  uint8_t six[6];
  QXD_RxData(0xE1, six, 6);
  ASSERT_TRUE(waitFor([&] { return innerMs.load() >= 0 && calls.load() > 0; })) << lines(seen.get());
  QXD_SetReportHandler(nullptr, nullptr);
  EXPECT_EQ(innerBoard, 0x5A);
  // It waits for the host's transfer to end, never for that transfer's
  // replies to time out (one second each, six of them).
  EXPECT_LT(innerMs.load(), 3000) << "the handler's read waited for the time-outs";
  // The link is in step afterwards.
  uint8_t one = 0;
  QXD_RxData(0xE1, &one, 1);
  EXPECT_NE(one, QXD_NO_REPLY_BYTE);
}

// Threads make reports while the handler is removed: once the removal has
// returned, the old handler runs nowhere and is never called again. A
// handler that removes itself returns.
TEST_F(ReportHandlerTest, RemovedWhileReportsArrive) {
  struct Count {
    std::atomic<int> inside{0}, calls{0}, afterRemoval{0};
    std::atomic<bool> removed{false};
  } c;
  auto handler = [](const char*, void* ctx) {
    Count* k = static_cast<Count*>(ctx);
    k->inside.fetch_add(1);
    if (k->removed.load()) k->afterRemoval.fetch_add(1);
    k->calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    k->inside.fetch_sub(1);
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int i = 0; i < 4; ++i)
    reporters.emplace_back([&] {
      while (!stop.load()) QXD_RxData(0xE1, nullptr, 1);
    });
  // Each round: handler A, then B in its place while the reports stream in
  // (the swap waits for A's calls only), then none.
  Count other;
  for (int round = 0; round < 20; ++round) {
    c.removed = false;
    other.removed = false;
    const int before = c.calls.load();
    QXD_SetReportHandler(handler, &c);
    ASSERT_TRUE(waitFor([&] { return c.calls.load() > before + 10; }));
    const int otherBefore = other.calls.load();
    QXD_SetReportHandler(handler, &other);
    c.removed = true;
    EXPECT_EQ(c.inside.load(), 0) << "round " << round;
    ASSERT_TRUE(waitFor([&] { return other.calls.load() > otherBefore + 10; }));
    QXD_SetReportHandler(nullptr, nullptr);
    other.removed = true;
    EXPECT_EQ(other.inside.load(), 0) << "round " << round;
  }
  sleepMs(20);
  stop = true;
  for (std::thread& t : reporters) t.join();
  EXPECT_EQ(c.afterRemoval.load(), 0);
  EXPECT_EQ(other.afterRemoval.load(), 0);

  // A handler that removes itself, and one that sets another, from inside.
  static Seen second;
  second.texts.clear();
  auto swapping = [](const char*, void*) { QXD_SetReportHandler(record, &second); };
  QXD_SetReportHandler(swapping, nullptr);
  QXD_RxData(0xE1, nullptr, 1);
  QXD_RxData(0xE1, nullptr, 1);
  EXPECT_EQ(second.get(), std::vector<std::string>{"QXD_RxData : The buffer is NULL.\r\n"});
  auto removing = [](const char*, void* ctx) {
    static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
    QXD_SetReportHandler(nullptr, nullptr);
  };
  std::atomic<int> removals{0};
  QXD_SetReportHandler(removing, &removals);
  QXD_RxData(0xE1, nullptr, 1);
  QXD_RxData(0xE1, nullptr, 1);
  EXPECT_EQ(removals.load(), 1);
}

// The handler sees the reports of a shut-down and of the interrupt and
// timer threads as of any other, and a blocking handler on a library
// thread does not keep QXD_DeinitDevice from returning.
TEST_F(ReportHandlerTest, ABlockingHandlerOnTheReaderDoesNotHoldUpDeinit) {
  up();
  std::atomic<int> blocked{0};
  auto blocking = [](const char*, void* ctx) {
    if (static_cast<std::atomic<int>*>(ctx)->fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  QXD_SetReportHandler(blocking, &blocked);
  sim().doubledOnce(0);
  uint8_t six[6];
  QXD_RxData(0xE1, six, 6);
  ASSERT_TRUE(waitFor([&] { return blocked.load() > 0; }));
  const int64_t t0 = nowMs();
  QXD_DeinitDevice();
  EXPECT_LT(nowMs() - t0, 4000);
  // The removal waits for the blocked call, which then returns.
  QXD_SetReportHandler(nullptr, nullptr);
  sleepMs(200);
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
}

}  // namespace
}  // namespace qxtest
