// Bringing the device up and down, the port names, and the interrupt path.
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include "device_fixture.h"
#include "common/qxreports.h"

namespace qxtest {

namespace {

TEST_F(DeviceTest, InitOpensThePortOnceAndDeinitClosesIt) {
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
  reports().clear();
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), -1);
  EXPECT_TRUE(reports().all().empty()) << reports().dump();
  QXD_DeinitDevice();
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
}

#ifdef _WIN32
// Threads of this process that started in the library (Wine runs threads of
// its own for serial I/O, so the whole count would not tell).
int threadCount() {
  using QueryFn = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  // Through void (*)(), the type GCC lets a function pointer be cast from
  // and to: GetProcAddress's own type has another signature.
  static auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA("QX5120.dll"));
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const BYTE* end = base + nt->OptionalHeader.SizeOfImage;
  int n = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 te;
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
    void* start = nullptr;
    if (h && query(h, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr) == 0 &&
        static_cast<BYTE*>(start) >= base && static_cast<BYTE*>(start) < end) {
      DWORD code = 0;
      if (GetExitCodeThread(h, &code) && code == STILL_ACTIVE) ++n;
    }
    if (h) CloseHandle(h);
  }
  CloseHandle(snap);
  return n;
}
#else
// Threads of this process. ThreadSanitizer starts a thread of its own when
// the process starts its first: one started and ended first keeps that
// thread out of the difference when this is a test program's first test.
int threadCount() {
  static const bool runtimeThreadsUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeThreadsUp;
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}
#endif

TEST_F(DeviceTest, DeinitStopsEveryThreadThatInitStarted) {
  const int before = threadCount();
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  EXPECT_EQ(threadCount(), before + 3);  // reader, dispatch, timer
  QXD_DeinitDevice();
  EXPECT_TRUE(waitFor([before] { return threadCount() == before; })) << threadCount() << " vs " << before;
  // Also after a failed start-up (every port is the board in the simulation build).
#ifdef QX_TEST_BOARD_IN_LIB
  EXPECT_EQ(QXD_InitDevice("COM0"), 0);
#else
  EXPECT_EQ(QXD_InitDevice("COM99"), 0);
#endif
  EXPECT_TRUE(waitFor([before] { return threadCount() == before; }));
}

TEST_F(DeviceTest, DeinitIsHarmlessWhenDownTwiceAndAfterAFailedInit) {
  QXD_DeinitDevice();
  QXD_DeinitDevice();
  EXPECT_EQ(QXD_InitDevice("COM0"), 0);
  QXD_DeinitDevice();
  QXD_DeinitDevice();
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
}

struct BadName {
  const char* name;
  const char* report;  // exact text, or the start of it when it ends in '*'
};

class PortNameTest : public DeviceTest, public ::testing::WithParamInterface<BadName> {};

TEST_P(PortNameTest, RefusedWithItsMessageAndNothingLeftRunning) {
  const BadName& c = GetParam();
  QXD_RegisterCallback_INT(countInterrupt);
  EXPECT_EQ(QXD_InitDevice(c.name), 0);
  std::string want = c.report;
  if (!want.empty() && want.back() == '*') {
    want.pop_back();
    EXPECT_TRUE(reports().hasPrefix(want)) << reports().dump();
  } else {
    EXPECT_TRUE(reports().has(want)) << reports().dump();
  }
  EXPECT_EQ(reports().all().size(), 1u) << reports().dump();
  // The callback was cleared and the port is closed: a good init works, and
  // a frame no longer reaches the old callback.
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  sim().frame();
  sleepMs(100);
  EXPECT_EQ(g_interrupts.load(), 0);
}

const BadName kBadNames[] = {
    {"COM0", "QXCOM_Open : The port number(0) is invalid.\r\n"},
    {"COM129", "QXCOM_Open : The port number(129) is invalid.\r\n"},
    {"COM", "QXCOM_Open : The port number(0) is invalid.\r\n"},
    {"com3", "QXCOM_Open : The port number(0) is invalid.\r\n"},
    {"", "QXCOM_Open : The port number(0) is invalid.\r\n"},
    {"COM-1", "QXCOM_Open : The port number(-1) is invalid.\r\n"},
    {"COM3x", "QXCOM_Open : CreateFile (0x2): *"},
    {"COM99", "QXCOM_Open : CreateFile (0x2): *"},
    {"COM128", "QXCOM_Open : CreateFile (0x2): *"},
    {nullptr, "QXCOM_Open : The port number(0) is invalid.\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Names, PortNameTest, ::testing::ValuesIn(kBadNames));

TEST_F(DeviceTest, VeryLongPortNameReadsAsNoNumber) {
  std::string name = "COM" + std::string(9997, 'A');
  EXPECT_EQ(QXD_InitDevice(name.c_str()), 0);
  EXPECT_TRUE(reports().has("QXCOM_Open : The port number(0) is invalid.\r\n")) << reports().dump();
  std::string digits = "COM" + std::string(9997, '7');
  EXPECT_EQ(QXD_InitDevice(digits.c_str()), 0);
  EXPECT_TRUE(reports().hasPrefix("QXCOM_Open : The port number(")) << reports().dump();
}

TEST_F(DeviceTest, BlanksBeforeTheNumberAreRead) {
  // "COM%d" skips blanks before the number, so "COM 5" names COM5.
  std::string name = boardPort();
  name.insert(3, " ");
  EXPECT_EQ(QXD_InitDevice(name.c_str()), 1) << reports().dump();
}

TEST_F(DeviceTest, PortThatIsNotASerialLineIsRefused) {
  // The harness links COM7 to /dev/null.
  EXPECT_EQ(QXD_InitDevice("COM7"), 0);
  EXPECT_TRUE(reports().hasReport(qxmsg::kOpenNotRs232)) << reports().dump();
  EXPECT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
}

TEST_F(DeviceTest, MeasurementFrameWakesTheCallback) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  sim().frame();
  EXPECT_TRUE(waitInterrupts(1));
  // Lines that are not frames wake nothing.
  sim().send("$12000000\r$1\r\r");
  sleepMs(100);
  EXPECT_EQ(g_interrupts.load(), 1);
}

TEST_F(DeviceTest, FramesWithoutACallbackStillUpdateTheRegisters) {
  up();
  sim().data("0A0B0C0D");
  sim().frame();
  ASSERT_TRUE(waitForFrame());
  uint8_t d[4] = {0};
  QXD_RxData(0xC1, d, 4);
  EXPECT_EQ(d[0], 0x0A);
  EXPECT_EQ(d[3], 0x0D);
}

TEST_F(DeviceTest, ManyFramesGiveAtLeastOneCallback) {
  QXD_RegisterCallback_INT(countInterrupt);
  up();
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "$1101020304000100020003\r";
  sim().send(burst);
  EXPECT_TRUE(waitInterrupts(1));
  sleepMs(100);
  EXPECT_LE(g_interrupts.load(), 20);
}

TEST_F(DeviceTest, TwoInitsAtOnceOpenThePortOnce) {
  for (int round = 0; round < 5; ++round) {
    QXD_DeinitDevice();
    int16_t a = 0, b = 0;
    std::thread t1([&] { a = QXD_InitDevice(boardPort().c_str()); });
    std::thread t2([&] { b = QXD_InitDevice(boardPort().c_str()); });
    t1.join();
    t2.join();
    EXPECT_TRUE((a == 1 && b == -1) || (a == -1 && b == 1)) << a << " " << b;
  }
}

std::atomic<int> g_blockMs{0};
void QXD_CALL blockingCallback() {
  ++g_interrupts;
  sleepMs(g_blockMs.load());
}

TEST_F(DeviceTest, DeinitEndsADispatchThreadWhoseCallbackBlocks) {
  g_blockMs = 1500;
  QXD_RegisterCallback_INT(blockingCallback);
  up();
  sim().frame();
  ASSERT_TRUE(waitInterrupts(1));
  const int64_t start = nowMs();
  QXD_DeinitDevice();
  const int64_t took = nowMs() - start;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 5000);
  // The next start-up works, with a callback that returns.
  g_blockMs = 0;
  QXD_RegisterCallback_INT(countInterrupt);
  ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1);
  g_interrupts = 0;
  sim().frame();
  EXPECT_TRUE(waitInterrupts(1));
  sleepMs(700);  // let the abandoned callback finish before the test ends
}

TEST_F(DeviceTest, ReportsFromManyThreadsStayWhole) {
  // With the device down every board command fails at once with a report.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) QXD_ResetQX5120();
    });
  for (auto& t : threads) t.join();
  const auto all = reports().all();
  EXPECT_EQ(all.size(), 200u);
  for (const auto& r : all) {
    const bool txFailed = r.rfind(std::string("QX Error Report : ") + qxmsg::kTxWriteFile + " (0x", 0) == 0;
    const bool busy = r == std::string("QX Error Report : ") + qxmsg::kSendBusy + "\r\n";
    EXPECT_TRUE(txFailed || busy) << r;
  }
}

}  // namespace
}  // namespace qxtest
