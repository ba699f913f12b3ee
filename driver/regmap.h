// The emulated chip's register map: every address and mode by name, and the
// three rings that the register pointer runs through. Plain data, shared by
// the library, the board simulator and the tests.
#pragma once

#include <cstdint>

namespace qxreg {

// Addresses.
constexpr uint8_t kBoardFirst = 0x62;    // board registers, reached in mode 2
constexpr uint8_t kBoardLast = 0x68;
constexpr uint8_t kStatus = 0xC0;        // bit 0: a measurement not read yet
constexpr uint8_t kDataFirst = 0xC1;     // the four bytes of the last measurement
constexpr uint8_t kDataLast = 0xC4;
constexpr uint8_t kMode = 0xE0;          // the mode register
constexpr uint8_t kControlFirst = 0xE1;  // board registers, reached in mode 3
constexpr uint8_t kControlLast = 0xE6;

constexpr uint8_t kNewData = 0x01;  // the status bit

// Modes, the values of the mode register that the library acts on.
constexpr uint8_t kModeMeasuring = 0;  // a measurement was started, its frame is awaited
constexpr uint8_t kModeBoard = 2;      // the board registers 0x62-0x68 are reached
constexpr uint8_t kModeReady = 3;      // the control registers are reached; 0 starts a measurement

enum class Source { kBoard, kHere };

struct Ring {
  uint8_t first, last;
  Source source;     // where a read of the ring is served
  uint8_t liveMode;  // the mode in which its reads reach the board
  bool writable;
};

// A transfer never leaves the ring it starts in. The status byte and the
// mode register are the two special cases of reading (see the emulator).
constexpr Ring kRings[] = {
    {kBoardFirst, kBoardLast, Source::kBoard, kModeBoard, false},
    {kStatus, kDataLast, Source::kHere, kModeReady, false},
    {kMode, kControlLast, Source::kBoard, kModeReady, true},
};

constexpr const Ring* ringOf(uint8_t a) {
  for (const Ring& r : kRings)
    if (a >= r.first && a <= r.last) return &r;
  return nullptr;
}

// The register after a, for reads and writes alike: the next one in its
// ring, from the last back to the first. An address outside the rings stays.
constexpr uint8_t next(uint8_t a) {
  const Ring* r = ringOf(a);
  if (!r) return a;
  return a == r->last ? r->first : static_cast<uint8_t>(a + 1);
}

static_assert(next(kBoardLast) == kBoardFirst && next(kDataLast) == kStatus && next(kControlLast) == kMode,
              "each ring closes on itself");

}  // namespace qxreg
