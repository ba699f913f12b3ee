// The command set spoken with the sensor board, and the one parser of the
// hexadecimal fields that come back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qxcmd {
// Reads two hex digits (either case) into *result (0-255) and returns 1;
// returns 0 and leaves *result untouched otherwise. Reads at most two chars.
int parseHex2(const char* text, int32_t* result);

// Reads the two-digit field at pos of a line of length len; a field that
// does not lie wholly inside the line gives no value (false).
bool parseField(const char* line, size_t len, size_t pos, int32_t* result);

constexpr const char kReset[] = "03\r";
constexpr const char kStartMeasurement[] = "1100\r";
constexpr const char kMode3[] = "41\r";
constexpr const char kAccelPoll[] = "21\r";
// A read of the mode register: changes nothing on the board, like the poll.
constexpr const char kModeRead[] = "02E0\r";
constexpr size_t kCommandBuffer = 16;

// The codes of the commands: the first two characters of each, which the
// board's answer repeats at positions 1-2.
constexpr char kResetCode[] = "03", kMode3Code[] = "41", kRegisterReadCode[] = "02",
               kRegisterWriteCode[] = "01", kAccelPollCode[] = "21", kMeasurementCode[] = "11";

// Field positions of the lines that the library reads.
constexpr size_t kRegisterValuePos = 3;
constexpr size_t kFrameDataPos[4] = {3, 5, 7, 9};
constexpr size_t kFrameAccelPos[3] = {13, 17, 21};
constexpr size_t kPollAccelPos[3] = {5, 9, 13};
constexpr size_t kRegisterReplyFields[] = {kRegisterValuePos};
constexpr size_t kFrameFields[] = {kFrameDataPos[0], kFrameDataPos[1], kFrameDataPos[2], kFrameDataPos[3],
                                   kFrameAccelPos[0], kFrameAccelPos[1], kFrameAccelPos[2]};

// One command of the board.
struct Command {
  const char* code;  // its code, two characters
  // The whole command with its CR, when it takes no arguments; else null.
  const char* text;
  int args;          // two-digit fields after the code
  bool awaited;      // the link waits for a reply of its code
  bool changesBoard;  // sending it changes the board's state
  // The command as the link sends it for a fence (a command that changes
  // nothing), with its CR; null for one that is never a fence.
  const char* fence;
  // The positions of the two-digit fields the library reads from the
  // board's answer: the reply, or for the start of a measurement its frame.
  const size_t* fields;
  size_t nFields;
  // Its name in the trace; "{1}" and "{2}" stand for its arguments.
  const char* name;
};

// The command set, one row a command. The commands that change nothing
// are the fences, in this order of preference: the poll before the read.
constexpr Command kCommands[] = {
    {kAccelPollCode, kAccelPoll, 0, true, false, kAccelPoll, kPollAccelPos, 3, "acceleration poll"},
    {kRegisterReadCode, nullptr, 1, true, false, kModeRead, kRegisterReplyFields, 1, "read register {1}"},
    {kRegisterWriteCode, nullptr, 2, true, true, nullptr, nullptr, 0, "write {2} to register {1}"},
    {kResetCode, kReset, 0, true, true, nullptr, nullptr, 0, "reset"},
    {kMode3Code, kMode3, 0, true, true, nullptr, nullptr, 0, "mode 3"},
    {kMeasurementCode, kStartMeasurement, 1, false, true, nullptr, kFrameFields, 7, "start a measurement"},
};

// The row of the command with code a b, or null.
constexpr const Command* commandWithCode(char a, char b) {
  for (const Command& c : kCommands)
    if (c.code[0] == a && c.code[1] == b) return &c;
  return nullptr;
}

// Whether a and b are the code of a command that awaits a reply: a line
// with that code is a reply, or one out of place.
constexpr bool isAwaitedCode(char a, char b) {
  const Command* c = commandWithCode(a, b);
  return c && c->awaited;
}

namespace detail {
constexpr size_t fenceCount() {
  size_t n = 0;
  for (const Command& c : kCommands) n += c.fence ? 1 : 0;
  return n;
}
constexpr std::array<const char*, fenceCount()> fences() {
  std::array<const char*, fenceCount()> f{};
  size_t n = 0;
  for (const Command& c : kCommands)
    if (c.fence) f[n++] = c.fence;
  return f;
}
// A fence is awaited, changes nothing and has the code of its row; every
// awaited command that changes nothing can be one.
constexpr bool fencesFit() {
  for (const Command& c : kCommands) {
    if (c.fence && (!c.awaited || c.changesBoard || c.fence[0] != c.code[0] || c.fence[1] != c.code[1])) return false;
    if (c.awaited && !c.changesBoard && !c.fence) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::fencesFit(), "a fence must be an awaited command that changes nothing");
static_assert(detail::fenceCount() >= 2, "a command's fence must be of another code than the command's");

// The commands that change nothing on the board, which the link may send
// to bring the line back in step, in the order it prefers them.
constexpr std::array<const char*, detail::fenceCount()> kFences = detail::fences();

// A line from the board that begins with "$11": a measurement frame.
bool isMeasurementFrame(const char* line);

// "02" + address + CR, uppercase, into a 16-character buffer.
void formatRegisterRead(char* out, uint8_t address);
// "01" + address + value + CR.
void formatRegisterWrite(char* out, uint8_t address, uint8_t value);
}  // namespace qxcmd
