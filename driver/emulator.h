// The emulated QX5120 register file: status, four data bytes, mode and the
// register pointer; some registers are served from here, others forwarded
// to the sensor board.
#pragma once

#include <cstdint>

namespace qxemu {

// Makes the emulated state with its lock, at the library's load.
void touch();
// Back to the state at load: status 0, data 0, mode 3, pointer 0xC0.
void restoreInitialState();

void readRegisters(uint8_t address, uint8_t* buffer, uint16_t count);
void writeRegisters(uint8_t address, const uint8_t* data, uint16_t count);
// A measurement frame, the seq-th line received: its four data bytes, the
// new-data bit and mode 3.
void applyMeasurementFrame(const char* line, uint64_t seq);

}  // namespace qxemu
