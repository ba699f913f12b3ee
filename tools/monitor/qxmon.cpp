// qxmon: brings the device up through the library, as a host program does
// (loaded at run time), runs measurements from a library timer and shows
// each one live; reads and writes registers for bring-up; records to CSV.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "tools/common/win_import_hook.h"
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "driver/qx5120.h"

namespace {

struct Api {
  int16_t(QXD_CALL* InitDevice)(const char*);
  void(QXD_CALL* DeinitDevice)(void);
  void(QXD_CALL* RegisterCallback_INT)(QXD_Callback);
  void(QXD_CALL* TxData)(uint8_t, const uint8_t*, uint16_t);
  void(QXD_CALL* RxData)(uint8_t, uint8_t*, uint16_t);
  int(QXD_CALL* ResetQX5120)(void);
  AccelerationData(QXD_CALL* GetAccelerationData)(void);
  AccelerationDataF(QXD_CALL* GetAccelerationDataF)(void);
  int32_t(QXD_CALL* CreateTimer)(int32_t, QXD_Callback);
  int32_t(QXD_CALL* DestroyTimer)(int16_t);
} api;

std::atomic<bool> g_stop{false};
std::atomic<int> g_started{0}, g_done{0}, g_late{0}, g_reports{0};
std::atomic<bool> g_pending{false};
std::chrono::steady_clock::time_point g_t0;
std::mutex g_out;

struct Sample {
  double t;
  uint8_t regs[5];
  AccelerationData counts;
  AccelerationDataF ms2;
};
std::mutex g_samplesMutex;
std::vector<Sample> g_samples;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_t0).count(); }

void onSignal(int) { g_stop = true; }

void printReport(const char* s) {
  static const char kPrefix[] = "QX Error Report : ";
  if (std::strcmp(s, kPrefix) == 0) return;
  ++g_reports;
  std::lock_guard<std::mutex> g(g_out);
  std::printf("%8.3f  error report: %s", now(), s);
  std::fflush(stdout);
}

#ifdef _WIN32
void WINAPI hookedOutput(LPCSTR s) { printReport(s); }
#endif

void QXD_CALL onInterrupt() {
  Sample s;
  s.t = now();
  api.RxData(0xC0, s.regs, 5);
  s.counts = api.GetAccelerationData();
  s.ms2 = api.GetAccelerationDataF();
  g_pending = false;
  const int n = ++g_done;
  {
    std::lock_guard<std::mutex> g(g_samplesMutex);
    g_samples.push_back(s);
  }
  const double rate = s.t > 0 ? n / s.t : 0;
  std::lock_guard<std::mutex> g(g_out);
  std::printf("%8.3f  status=%02X data=%02X %02X %02X %02X  accel=(%4d %4d %4d) = (%7.3f %7.3f %7.3f) m/s^2  "
              "%6.1f/s late=%d\n",
              s.t, s.regs[0], s.regs[1], s.regs[2], s.regs[3], s.regs[4], s.counts.x, s.counts.y, s.counts.z,
              s.ms2.x, s.ms2.y, s.ms2.z, rate, g_late.load());
  std::fflush(stdout);
}

void QXD_CALL onTimer() {
  if (g_pending.exchange(true)) {
    ++g_late;  // the previous measurement has not come back yet
    return;
  }
  ++g_started;
  const uint8_t zero = 0;
  api.TxData(0xE0, &zero, 1);
}

void usage(FILE* f) {
  std::fprintf(f,
               "usage: qxmon --lib LIBRARY --port COMn [--rate MS] [--seconds N] [--csv FILE]\n"
               "             [--read ADDR[:COUNT]]... [--write ADDR=BYTE[,BYTE...]]...\n"
               "  --rate MS        start a measurement every MS milliseconds (default 100; 0: none)\n"
               "  --seconds N      stop after N seconds (default: run until Ctrl-C)\n"
               "  --csv FILE       record each measurement to FILE\n"
               "  --read/--write   register transfers done once after start-up (hex addresses)\n");
}

bool parseNumber(const std::string& s, int base, long lo, long hi, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, base);
  if (*end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

template <typename F>
bool bind(void* lib, const char* name, F* out) {
#ifdef _WIN32
  *out = reinterpret_cast<F>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
  *out = reinterpret_cast<F>(dlsym(lib, name));
#endif
  if (!*out) std::fprintf(stderr, "qxmon: the library has no %s\n", name);
  return *out != nullptr;
}

[[noreturn]] void bad(const std::string& msg) {
  std::fprintf(stderr, "qxmon: %s\n", msg.c_str());
  usage(stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib, port, csv;
  long rate = 100, seconds = -1;
  std::vector<std::pair<bool, std::string>> transfers;  // (write?, spec)
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) bad(a + " needs a value");
      return argv[++i];
    };
    if (a == "--lib") lib = value();
    else if (a == "--port") port = value();
    else if (a == "--csv") csv = value();
    else if (a == "--rate") {
      if (!parseNumber(value(), 10, 0, 60000, &rate)) bad("--rate wants milliseconds from 0 to 60000");
    } else if (a == "--seconds") {
      if (!parseNumber(value(), 10, 0, 86400 * 365, &seconds)) bad("--seconds wants a whole number");
    } else if (a == "--read") transfers.push_back({false, value()});
    else if (a == "--write") transfers.push_back({true, value()});
    else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else bad("unknown option '" + a + "'");
  }
  if (lib.empty() || port.empty()) bad("--lib and --port are required");

#ifdef _WIN32
  HMODULE handle = LoadLibraryA(lib.c_str());
  if (!handle) {
    std::fprintf(stderr, "qxmon: cannot load %s (error %lu)\n", lib.c_str(), GetLastError());
    return 1;
  }
  // Show the library's error reports live, as a debug-output viewer would.
  hookImport(handle, "KERNEL32.dll", "OutputDebugStringA", reinterpret_cast<void*>(hookedOutput));
  void* h = handle;
#else
  // The Linux library writes its reports to standard error when asked to.
  setenv("QX_DEBUG_OUTPUT", "1", 0);
  void* h = dlopen(lib.c_str(), RTLD_NOW);
  if (!h) {
    std::fprintf(stderr, "qxmon: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
#endif
  bool ok = bind(h, "QXD_InitDevice", &api.InitDevice) && bind(h, "QXD_DeinitDevice", &api.DeinitDevice) &&
            bind(h, "QXD_RegisterCallback_INT", &api.RegisterCallback_INT) && bind(h, "QXD_TxData", &api.TxData) &&
            bind(h, "QXD_RxData", &api.RxData) && bind(h, "QXD_ResetQX5120", &api.ResetQX5120) &&
            bind(h, "QXD_GetAccelerationData", &api.GetAccelerationData) &&
            bind(h, "QXD_GetAccelerationDataF", &api.GetAccelerationDataF) &&
            bind(h, "QXD_CreateTimer", &api.CreateTimer) && bind(h, "QXD_DestroyTimer", &api.DestroyTimer);
  if (!ok) return 1;

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  g_t0 = std::chrono::steady_clock::now();
  api.RegisterCallback_INT(onInterrupt);
  const int16_t up = api.InitDevice(port.c_str());
  if (up != 1) {
    std::fprintf(stderr, "qxmon: the device did not come up on %s (%d)%s\n", port.c_str(), up,
                 up == -1 ? ": the port is already open" : "; the library's report is above");
    return 1;
  }
  std::printf("device up on %s\n", port.c_str());
  api.ResetQX5120();

  for (const auto& t : transfers) {
    const std::string& spec = t.second;
    long addr = 0, count = 1;
    if (!t.first) {
      const size_t colon = spec.find(':');
      if (!parseNumber(spec.substr(0, colon), 16, 0, 255, &addr) ||
          (colon != std::string::npos && !parseNumber(spec.substr(colon + 1), 10, 1, 256, &count))) {
        std::fprintf(stderr, "qxmon: --read wants ADDR[:COUNT], not '%s'\n", spec.c_str());
        continue;
      }
      uint8_t buf[256] = {0};
      api.RxData(static_cast<uint8_t>(addr), buf, static_cast<uint16_t>(count));
      std::printf("read %02lX:", addr);
      for (long i = 0; i < count; ++i) std::printf(" %02X", buf[i]);
      std::printf("\n");
    } else {
      const size_t eq = spec.find('=');
      std::vector<uint8_t> bytes;
      bool good = eq != std::string::npos && parseNumber(spec.substr(0, eq), 16, 0, 255, &addr);
      for (size_t p = eq + 1; good && p <= spec.size();) {
        size_t comma = spec.find(',', p);
        long b;
        good = parseNumber(spec.substr(p, comma - p), 16, 0, 255, &b);
        bytes.push_back(static_cast<uint8_t>(b));
        if (comma == std::string::npos) break;
        p = comma + 1;
      }
      if (!good || bytes.empty()) {
        std::fprintf(stderr, "qxmon: --write wants ADDR=BYTE[,BYTE...], not '%s'\n", spec.c_str());
        continue;
      }
      api.TxData(static_cast<uint8_t>(addr), bytes.data(), static_cast<uint16_t>(bytes.size()));
      std::printf("wrote %zu byte(s) at %02lX\n", bytes.size(), addr);
    }
  }

  int32_t timer = 0;
  if (rate > 0) {
    timer = api.CreateTimer(static_cast<int32_t>(rate), onTimer);
    if (!timer) std::fprintf(stderr, "qxmon: no measurement timer; the library's report is above\n");
  }
  while (!g_stop && (seconds < 0 || now() < static_cast<double>(seconds))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (timer) api.DestroyTimer(static_cast<int16_t>(timer));
  api.DeinitDevice();
  std::printf("stopped: %d measurements started, %d completed, %d late, %d error reports\n", g_started.load(),
              g_done.load(), g_late.load(), g_reports.load());

  if (!csv.empty()) {
    FILE* f = std::fopen(csv.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "qxmon: cannot write %s\n", csv.c_str());
      return 1;
    }
    std::fprintf(f, "t,status,d1,d2,d3,d4,ax,ay,az,ax_ms2,ay_ms2,az_ms2\n");
    std::lock_guard<std::mutex> g(g_samplesMutex);
    for (const Sample& s : g_samples)
      std::fprintf(f, "%.4f,%u,%u,%u,%u,%u,%d,%d,%d,%.5f,%.5f,%.5f\n", s.t, s.regs[0], s.regs[1], s.regs[2],
                   s.regs[3], s.regs[4], s.counts.x, s.counts.y, s.counts.z, s.ms2.x, s.ms2.y, s.ms2.z);
    std::fclose(f);
    std::printf("recorded %zu measurements to %s\n", g_samples.size(), csv.c_str());
  }
  return g_done.load() > 0 || rate == 0 ? 0 : 3;
}
