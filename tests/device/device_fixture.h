// The fixture of the tests that drive the library through its exports
// against the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "driver/qx5120.h"
#include "harness.h"

namespace qxtest {

// Counts interrupt callbacks.
extern std::atomic<int> g_interrupts;
void QXD_CALL countInterrupt();

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QXD_DeinitDevice();
    sim().reset();
    g_interrupts = 0;
    reports().clear();
  }
  void TearDown() override {
    QXD_DeinitDevice();
    QXD_RegisterCallback_INT(nullptr);
  }

  // Brings the device up on the board with the register file at its
  // initial state, and forgets what went over the line so far.
  void up() {
    ASSERT_EQ(QXD_InitDevice(boardPort().c_str()), 1) << reports().dump();
    QXD_ResetQX5120();
    QXD_GetAccelerationData();  // no frame's counts left over from before
    sim().rxClear();
    reports().clear();
  }

  // Waits until a measurement frame has set bit 0 of the status register.
  static bool waitForFrame() {
    return waitFor([] {
      uint8_t status = 0;
      QXD_RxData(0xC0, &status, 1);
      return status == 1;
    });
  }

  // Waits until the board got a measurement frame's worth of callbacks.
  bool waitInterrupts(int n) { return waitFor([n] { return g_interrupts.load() >= n; }); }

  static Sim& sim() { return Sim::get(); }
  static Reports& reports() { return Reports::get(); }
};

}  // namespace qxtest
