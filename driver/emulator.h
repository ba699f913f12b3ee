// The emulated QX5120 register file: status, four data bytes, mode and the
// register pointer; some registers are served from here, others forwarded
// to the sensor board.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/qxos.h"
#include "driver/regmap.h"

namespace QX5120Emulator {

struct State {
  qx::Lock lock;  // the emulator lock, against the reader thread
  std::atomic<uint8_t> status{0};
  std::atomic<uint8_t> data[4] = {{0}, {0}, {0}, {0}};
  std::atomic<uint8_t> mode{qxreg::kModeReady};
  std::atomic<uint8_t> pointer{qxreg::kStatus};
  // The link's number of the last frame applied (under the lock).
  uint64_t lastFrameSeq = 0;
};

State& state();
// Back to the state at load: status 0, data 0, mode 3, pointer 0xC0.
void RestoreInitialState();

void ReadRegisters(uint8_t address, uint8_t* buffer, uint16_t count);
void WriteRegisters(uint8_t address, const uint8_t* data, uint16_t count);
void AdvancePointer();
// The byte read from the board; false (and the no-reply byte) when no
// usable reply came.
bool ReadBoardRegister(uint8_t address, uint8_t* value);
void WriteBoardRegister(uint8_t address, uint8_t value);
void StartMeasurement();
void EnterMode2();
void ApplyMeasurementFrame(const char* line);

}  // namespace QX5120Emulator
