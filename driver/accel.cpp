#include "driver/accel.h"

#include <atomic>
#include <cstring>

#include "bridge/commands.h"
#include "bridge/link.h"
#include "common/qxos.h"
#include "params/fng.h"
#include "params/paramfile.h"

namespace qxaccel {
namespace {

struct State {
  std::atomic<int32_t> offset[3] = {{0}, {0}, {0}};
  std::atomic<int32_t> sensitivity[3] = {{0}, {0}, {0}};
  // The three counts of one frame or poll, packed so that a reader never
  // sees two readings mixed: a byte per axis.
  std::atomic<uint32_t> counts{0};
  // 1 once a measurement frame has delivered the counts, 0 once they are taken.
  std::atomic<int32_t> fresh{0};
};

State& state() {
  static qx::Resident<State> s;
  return s.get();
}

int32_t fold(int32_t v) { return v >= 128 ? v - 256 : v; }

uint32_t pack(const Counts& c) {
  return (static_cast<uint32_t>(c.x) & 0xFFu) | ((static_cast<uint32_t>(c.y) & 0xFFu) << 8) |
         ((static_cast<uint32_t>(c.z) & 0xFFu) << 16);
}

Counts unpack(uint32_t p) {
  return {fold(static_cast<int32_t>(p & 0xFFu)), fold(static_cast<int32_t>((p >> 8) & 0xFFu)),
          fold(static_cast<int32_t>((p >> 16) & 0xFFu))};
}
}  // namespace

void touch() { state(); }

void setCalibration(const int32_t offset[3], const int32_t sensitivity[3]) {
  State& s = state();
  for (int i = 0; i < 3; ++i) {
    s.offset[i] = offset[i];
    s.sensitivity[i] = sensitivity[i];
  }
}

Counts loadCounts() { return unpack(state().counts.load()); }

void storeFields(const char* line, const size_t pos[3]) {
  const size_t len = std::strlen(line);
  int32_t v[3];
  bool got[3];
  for (int i = 0; i < 3; ++i) got[i] = qxcmd::parseField(line, len, pos[i], &v[i]);
  std::atomic<uint32_t>& counts = state().counts;
  uint32_t old = counts.load();
  for (;;) {
    Counts c = unpack(old);
    int32_t* axis[3] = {&c.x, &c.y, &c.z};
    for (int i = 0; i < 3; ++i)
      if (got[i]) *axis[i] = fold(v[i]);
    if (counts.compare_exchange_weak(old, pack(c))) return;
  }
}

namespace {
void poll() {
  const qxlink::Reply reply = qxlink::send(qxcmd::kAccelPoll);
  if (reply) storeFields(reply.line, qxcmd::kPollAccelPos);
}
}  // namespace

Counts takeCounts() {
  State& s = state();
  if (s.fresh == 0) poll();
  // Read before fresh is cleared: a frame that comes between the two is
  // left to a poll, never handed out twice.
  const Counts c = loadCounts();
  s.fresh = 0;
  return c;
}

void applyMeasurementFrame(const char* line) {
  storeFields(line, qxcmd::kFrameAccelPos);
  state().fresh = 1;
}

AccelerationDataF convert(const Counts& c) {
  State& s = state();
  const int32_t counts[3] = {c.x, c.y, c.z};
  int32_t off[3], sens[3];
  for (int i = 0; i < 3; ++i) {
    off[i] = s.offset[i];
    sens[i] = s.sensitivity[i];
  }
  AccelerationDataF r = {0.0f, 0.0f, 0.0f};
  if (sens[0] == 0 || sens[1] == 0 || sens[2] == 0) return r;
  float* out[3] = {&r.x, &r.y, &r.z};
  for (int i = 0; i < 3; ++i) {
    // 32-bit subtraction, wrapping as the hardware does for extreme offsets.
    const auto d32 = static_cast<int32_t>(static_cast<uint32_t>(counts[i]) - static_cast<uint32_t>(off[i]));
    const double diff = static_cast<double>(d32);
    const double product = diff * kStandardGravity;
    *out[i] = static_cast<float>(product / static_cast<double>(sens[i]));
  }
  return r;
}

bool loadCalibration() {
  ParameterFile params;
  char name[260];
  if (!qxfng::expand(".\\QX5120Prms.ini", name)) return false;
  if (!params.Load(name)) return false;
  static const char* const kOffsets[3] = {"AO.x", "AO.y", "AO.z"};
  static const char* const kSens[3] = {"AS.x", "AS.y", "AS.z"};
  int32_t off[3] = {0, 0, 0}, sens[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) params.GetInt(kOffsets[i], &off[i]);
  for (int i = 0; i < 3; ++i) params.GetInt(kSens[i], &sens[i]);
  setCalibration(off, sens);
  return true;
}

}  // namespace qxaccel
