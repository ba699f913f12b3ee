#include "driver/emulator.h"

#include <cstring>
#include <vector>

#include "bridge/commands.h"
#include "bridge/link.h"
#include "bridge/serial.h"
#include "driver/qx5120.h"

namespace QX5120Emulator {

State& state() {
  static qx::Resident<State> s;
  return s.get();
}

void RestoreInitialState() {
  State& s = state();
  qx::Guard g(s.lock);
  s.status = 0;
  for (auto& d : s.data) d = 0;
  s.mode = 3;
  s.pointer = 0xC0;
}

namespace {

bool inRange(uint8_t a, uint8_t lo, uint8_t hi) { return a >= lo && a <= hi; }

// Lets go of the emulator lock for a board exchange, so that the reader
// thread can apply a frame that arrives meanwhile, and takes it back after.
class Unlocked {
 public:
  explicit Unlocked(qx::Lock& l) : l_(l) { l_.unlock(); }
  ~Unlocked() { l_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  qx::Lock& l_;
};

thread_local bool t_fromBoard = false;  // the last byte served came from the board

// A board read with the emulator lock let go.
uint8_t boardRead(State& s, uint8_t addr) {
  t_fromBoard = true;
  Unlocked u(s.lock);
  uint8_t v;
  ReadBoardRegister(addr, &v);
  return v;
}

// Serves one byte read at addr, with the emulator lock held once by the
// caller; false when addr is not in the map.
bool readOne(uint8_t addr, uint8_t* out) {
  State& s = state();
  if (inRange(addr, 0x62, 0x68)) {
    *out = s.mode == 2 ? boardRead(s, addr) : 0;
    return true;
  }
  if (addr == 0xC0) {
    *out = s.status;
    return true;
  }
  if (inRange(addr, 0xC1, 0xC4)) {
    if (s.mode == 2) {
      *out = 0;
    } else {
      *out = s.data[addr - 0xC1];
      s.status = static_cast<uint8_t>(s.status & ~1u);
    }
    return true;
  }
  if (addr == 0xE0) {
    if (s.mode == 2) {
      *out = 0;
      return true;
    }
    uint8_t v;
    bool ok;
    uint64_t replySeq;
    {
      t_fromBoard = true;
      Unlocked u(s.lock);
      ok = ReadBoardRegister(0xE0, &v);
      replySeq = QXDB::LastReplySeq();
    }
    // The board's word is the mode, unless a frame came after its reply
    // (the frame set mode 3 later) or there was no usable reply.
    if (ok && s.lastFrameSeq < replySeq) s.mode = v;
    *out = v;
    return true;
  }
  if (inRange(addr, 0xE1, 0xE6)) {
    *out = s.mode == 3 ? boardRead(s, addr) : 0;
    return true;
  }
  return false;
}

void sendMode3() {
  state().mode = 3;
  QXDB::Send(qxcmd::kMode3);
}

void writeModeControl(uint8_t v) {
  State& s = state();
  if (s.mode != 3) {
    if (v == 3) sendMode3();
    return;
  }
  switch (v) {
    case 0:
      if (!(s.status & 1u)) StartMeasurement();
      break;
    case 2:
      EnterMode2();
      break;
    case 3:
      sendMode3();
      break;
    default:
      WriteBoardRegister(0xE0, v);
      break;
  }
}

}  // namespace

void AdvancePointer() {
  State& s = state();
  const uint8_t p = s.pointer;
  if (p == 0x68) {
    s.pointer = 0x62;
  } else if (p == 0xC4) {
    s.pointer = 0xC0;
  } else if (p == 0xE6) {
    s.pointer = 0xE0;
  } else if (inRange(p, 0x62, 0x67) || inRange(p, 0xC0, 0xC3) || inRange(p, 0xE0, 0xE5)) {
    s.pointer = static_cast<uint8_t>(p + 1);
  }
}

void ReadRegisters(uint8_t address, uint8_t* buffer, uint16_t count) {
  State& s = state();
  // Held across the bytes served here, so that one read shows one frame;
  // let go only around board exchanges.
  qx::Guard g(s.lock);
  if (address != 0) s.pointer = address;
  // Where the board's bytes went: should the link find itself out of step
  // during the transfer, any of them may be another register's value, and
  // they all become the no-reply byte (the link has reported it).
  std::vector<uint16_t> fromBoard;
  uint64_t outOfStep = QXDB::OutOfStepCount();
  for (uint16_t i = 0; i < count; ++i) {
    if (qx::Thread::currentAbandoned()) return;
    uint8_t byte = 0;
    t_fromBoard = false;
    if (!readOne(s.pointer, &byte)) return;
    buffer[i] = byte;
    AdvancePointer();
    if (!t_fromBoard) continue;
    fromBoard.push_back(i);
    const uint64_t now = QXDB::OutOfStepCount();
    if (now != outOfStep) {
      for (uint16_t k : fromBoard) buffer[k] = QXD_NO_REPLY_BYTE;
      fromBoard.clear();
      outOfStep = now;
    }
  }
}

void WriteRegisters(uint8_t address, const uint8_t* data, uint16_t count) {
  State& s = state();
  if (address != 0) s.pointer = address;
  for (uint16_t i = 0; i < count; ++i) {
    if (qx::Thread::currentAbandoned()) return;
    const uint8_t p = s.pointer;
    if (!inRange(p, 0xE0, 0xE6)) return;
    if (p == 0xE0) {
      writeModeControl(data[i]);
    } else if (s.mode == 3) {
      WriteBoardRegister(p, data[i]);
    }
    // The write rule: 0xE0-0xE5 plus one, 0xE6 back to 0xE0.
    s.pointer = p == 0xE6 ? 0xE0 : static_cast<uint8_t>(p + 1);
  }
}

bool ReadBoardRegister(uint8_t address, uint8_t* value) {
  char cmd[qxcmd::kCommandBuffer];
  qxcmd::formatRegisterRead(cmd, address);
  const char* reply = QXDB::Send(cmd);
  int32_t v = QXD_NO_REPLY_BYTE;
  const bool ok = reply && parseField(reply, std::strlen(reply), qxcmd::kRegisterValuePos, &v);
  *value = static_cast<uint8_t>(v);
  return ok;
}

void WriteBoardRegister(uint8_t address, uint8_t value) {
  char cmd[qxcmd::kCommandBuffer];
  qxcmd::formatRegisterWrite(cmd, address, value);
  QXDB::Send(cmd);
}

void StartMeasurement() {
  state().mode = 0;
  QXCOM_Tx(qxcmd::kStartMeasurement, sizeof qxcmd::kStartMeasurement - 1);
}

void EnterMode2() {
  state().mode = 2;
  char cmd[qxcmd::kCommandBuffer];
  qxcmd::formatRegisterWrite(cmd, 0xE0, 2);
  QXDB::Send(cmd);
}

void ApplyMeasurementFrame(const char* line) {
  if (std::strncmp(line, "$11", 3) != 0) return;
  const size_t len = std::strlen(line);
  State& s = state();
  qx::Guard g(s.lock);
  s.lastFrameSeq = QXDB::RoutingSeq();
  for (int i = 0; i < 4; ++i) {
    int32_t v = s.data[i];
    parseField(line, len, qxcmd::kFrameDataPos[i], &v);
    s.data[i] = static_cast<uint8_t>(v);
  }
  s.status = static_cast<uint8_t>(s.status | 1u);
  s.mode = 3;
}

}  // namespace QX5120Emulator
