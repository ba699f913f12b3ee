// A small host program, as a host developer would write one: it brings the
// device up, reads the mode register, then starts a measurement every
// --rate ms and prints what each one gave, for --seconds seconds. Linked
// against the library; put the simulation build's library beside it (or on
// its library path) and it runs with no board.
//
//   qxdemo [--port COM3] [--seconds N] [--rate MS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qx5120.h"

namespace {
std::atomic<int> g_interrupts{0};
void QXD_CALL onInterrupt() { ++g_interrupts; }

bool number(const char* s, long* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 86400000) return false;
  *out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: qxdemo [--port COM3] [--seconds N] [--rate MS]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string port = "COM3";
  long seconds = 5, rate = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--port") port = argv[++i];
    else if (a == "--seconds" && number(argv[i + 1], &seconds)) ++i;
    else if (a == "--rate" && number(argv[i + 1], &rate) && rate > 0) ++i;
    else return usage();
  }
  QXD_RegisterCallback_INT(onInterrupt);
  if (QXD_InitDevice(port.c_str()) != 1) {
    std::printf("the device did not come up on %s\n", port.c_str());
    return 1;
  }
  uint8_t mode = 0;
  QXD_RxData(0xE0, &mode, 1);
  std::printf("device up on %s; mode register E0 = %02X\n", port.c_str(), mode);
  std::fflush(stdout);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  int started = 0, completed = 0;
  while (Clock::now() < end) {
    const Clock::time_point next = Clock::now() + std::chrono::milliseconds(rate);
    const int before = g_interrupts.load();
    const uint8_t start = 0;
    QXD_TxData(0xE0, &start, 1);
    ++started;
    // The frame comes within a few ms; wait for its callback up to a second.
    for (int i = 0; i < 1000 && g_interrupts.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint8_t regs[5] = {0};
    QXD_RxData(0xC0, regs, 5);  // the status, then the four data bytes
    if (g_interrupts.load() != before) ++completed;
    const AccelerationData a = QXD_GetAccelerationData();
    const AccelerationDataF f = QXD_GetAccelerationDataF();
    std::printf("C0=%02X data=%02X%02X%02X%02X accel=%d,%d,%d (%.2f %.2f %.2f m/s^2) interrupts=%d\n", regs[0], regs[1],
                regs[2], regs[3], regs[4], a.x, a.y, a.z, f.x, f.y, f.z, g_interrupts.load());
    std::fflush(stdout);
    std::this_thread::sleep_until(next);
  }
  QXD_DeinitDevice();
  std::printf("%d measurements started, %d completed\n", started, completed);
  return 0;
}
