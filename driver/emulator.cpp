#include "driver/emulator.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "bridge/commands.h"
#include "bridge/link.h"
#include "common/qxerror.h"
#include "common/qxreports.h"
#include "common/qxos.h"
#include "driver/qx5120.h"
#include "driver/regmap.h"

namespace qxemu {
namespace {

struct State {
  qx::Lock lock;  // the emulator lock, against the reader thread
  std::atomic<uint8_t> status{0};
  std::atomic<uint8_t> data[4] = {{0}, {0}, {0}, {0}};
  std::atomic<uint8_t> mode{qxreg::kModeReady};
  std::atomic<uint8_t> pointer{qxreg::kStatus};
  // The link's number of the last frame applied.
  uint64_t lastFrameSeq GUARDED_BY(lock) = 0;
};

State& state() {
  static qx::Resident<State> s;
  return s.get();
}

void advancePointer() {
  State& s = state();
  s.pointer = qxreg::next(s.pointer);
}

// The byte read from the board; false (and the no-reply byte) when no
// usable reply came. *seq: the reply's number among the received lines.
bool readBoardRegister(uint8_t address, uint8_t* value, uint64_t* seq) {
  char cmd[qxcmd::kCommandBuffer];
  qxcmd::formatRegisterRead(cmd, address);
  const qxlink::Reply reply = qxlink::send(cmd);
  int32_t v = QXD_NO_REPLY_BYTE;
  const bool ok = reply && qxcmd::parseField(reply.line, std::strlen(reply.line), qxcmd::kRegisterValuePos, &v);
  *value = static_cast<uint8_t>(v);
  *seq = reply.seq;
  return ok;
}

void writeBoardRegister(uint8_t address, uint8_t value) {
  char cmd[qxcmd::kCommandBuffer];
  qxcmd::formatRegisterWrite(cmd, address, value);
  qxlink::send(cmd);
}

// Written without waiting: the board answers with a measurement frame.
void startMeasurement() {
  state().mode = qxreg::kModeMeasuring;
  qxlink::post(qxcmd::kStartMeasurement);
}

void enterBoardMode() {
  state().mode = qxreg::kModeBoard;
  char cmd[qxcmd::kCommandBuffer];
  qxcmd::formatRegisterWrite(cmd, qxreg::kMode, qxreg::kModeBoard);
  qxlink::send(cmd);
}

// Lets go of the emulator lock for a board exchange, so that the reader
// thread can apply a frame that arrives meanwhile, and takes it back after.
class SCOPED_CAPABILITY Unlocked {
 public:
  explicit Unlocked(qx::Lock& l) RELEASE(l) : l_(l) { l_.unlock(); }
  // Takes the lock back (the check's convention for a scope that lets go).
  ~Unlocked() RELEASE() { l_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  qx::Lock& l_;
};

// A board read with the emulator lock let go.
uint8_t boardRead(State& s, uint8_t addr) REQUIRES(s.lock) {
  Unlocked u(s.lock);
  uint8_t v;
  uint64_t seq;
  readBoardRegister(addr, &v, &seq);
  return v;
}

// Where a byte read was served from.
enum class Served { kNotMapped, kHere, kBoard };

// Serves one byte read at addr, with the emulator lock held once by the
// caller.
Served readOne(State& s, uint8_t addr, uint8_t* out) REQUIRES(s.lock) {
  using namespace qxreg;
  const Ring* ring = ringOf(addr);
  if (!ring) return Served::kNotMapped;
  if (addr == kStatus) {
    *out = s.status;
    return Served::kHere;
  }
  if (addr == kMode) {
    if (s.mode == kModeBoard) {
      *out = 0;
      return Served::kHere;
    }
    uint8_t v;
    bool ok;
    uint64_t replySeq;
    {
      Unlocked u(s.lock);
      ok = readBoardRegister(kMode, &v, &replySeq);
    }
    // The board's word is the mode, unless a frame came after its reply
    // (the frame set mode 3 later) or there was no usable reply.
    if (ok && s.lastFrameSeq < replySeq) s.mode = v;
    *out = v;
    return Served::kBoard;
  }
  if (ring->source == Source::kHere) {
    // A data byte: reading it takes the new-data bit, except in mode 2.
    if (s.mode == kModeBoard) {
      *out = 0;
    } else {
      *out = s.data[addr - kDataFirst];
      s.status = static_cast<uint8_t>(s.status & ~kNewData);
    }
    return Served::kHere;
  }
  if (s.mode != ring->liveMode) {
    *out = 0;
    return Served::kHere;
  }
  *out = boardRead(s, addr);
  return Served::kBoard;
}

void sendMode3() {
  state().mode = qxreg::kModeReady;
  qxlink::send(qxcmd::kMode3);
}

void writeModeControl(uint8_t v) {
  using namespace qxreg;
  State& s = state();
  if (s.mode != kModeReady) {
    if (v == kModeReady) sendMode3();
    return;
  }
  switch (v) {
    case kModeMeasuring:
      if (!(s.status & kNewData)) startMeasurement();
      break;
    case kModeBoard:
      enterBoardMode();
      break;
    case kModeReady:
      sendMode3();
      break;
    default:
      writeBoardRegister(kMode, v);
      break;
  }
}

}  // namespace

void touch() { state(); }

void restoreInitialState() {
  State& s = state();
  qx::Guard g(s.lock);
  s.status = 0;
  for (auto& d : s.data) d = 0;
  s.mode = qxreg::kModeReady;
  s.pointer = qxreg::kStatus;
}

void readRegisters(uint8_t address, uint8_t* buffer, uint16_t count) {
  State& s = state();
  // Held across the bytes served here, so that one read shows one frame;
  // let go only around board exchanges.
  qx::Guard g(s.lock);
  if (address != 0) s.pointer = address;
  // Where the board's bytes went: should the link find itself out of step
  // during the transfer, any of them may be another register's value, and
  // they all become the no-reply byte (the link has reported it).
  std::vector<uint16_t> fromBoard;
  uint64_t outOfStep = qxlink::outOfStepCount();
  auto dropIfOutOfStep = [&] {
    const uint64_t now = qxlink::outOfStepCount();
    if (now == outOfStep) return;
    for (uint16_t k : fromBoard) {
      // A byte that failed by itself has had its report.
      if (buffer[k] != QXD_NO_REPLY_BYTE) qx::report(qxmsg::kRxOutOfStepByte);
      buffer[k] = QXD_NO_REPLY_BYTE;
    }
    fromBoard.clear();
    outOfStep = now;
  };
  int boardBytes = 0;
  for (uint16_t i = 0; i < count; ++i) {
    if (qx::Thread::currentAbandoned()) return;
    uint8_t byte = 0;
    const Served from = readOne(s, s.pointer, &byte);
    if (from == Served::kNotMapped) break;
    buffer[i] = byte;
    advancePointer();
    if (from != Served::kBoard) continue;
    ++boardBytes;
    fromBoard.push_back(i);
    dropIfOutOfStep();
  }
  // Several bytes from the board: before they go to the host, one more
  // exchange shows whether the board answered each command once (a board
  // that starts to answer twice shifts the values of later commands by one,
  // which no single reply can show).
  if (boardBytes > 1 && !fromBoard.empty() && !qx::Thread::currentAbandoned()) {
    {
      Unlocked u(s.lock);
      qxlink::check();
    }
    dropIfOutOfStep();
  }
}

void writeRegisters(uint8_t address, const uint8_t* data, uint16_t count) {
  State& s = state();
  if (address != 0) s.pointer = address;
  for (uint16_t i = 0; i < count; ++i) {
    if (qx::Thread::currentAbandoned()) return;
    const uint8_t p = s.pointer;
    const qxreg::Ring* ring = qxreg::ringOf(p);
    if (!ring || !ring->writable) return;
    if (p == qxreg::kMode) {
      writeModeControl(data[i]);
    } else if (s.mode == qxreg::kModeReady) {
      writeBoardRegister(p, data[i]);
    }
    s.pointer = qxreg::next(p);
  }
}

void applyMeasurementFrame(const char* line, uint64_t seq) {
  const size_t len = std::strlen(line);
  State& s = state();
  qx::Guard g(s.lock);
  s.lastFrameSeq = seq;
  for (int i = 0; i < 4; ++i) {
    int32_t v = s.data[i];
    qxcmd::parseField(line, len, qxcmd::kFrameDataPos[i], &v);
    s.data[i] = static_cast<uint8_t>(v);
  }
  s.status = static_cast<uint8_t>(s.status | qxreg::kNewData);
  s.mode = qxreg::kModeReady;
}

}  // namespace qxemu
