// The command set spoken with the sensor board, and the one parser of the
// hexadecimal fields that come back.
#pragma once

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

// The commands that change nothing on the board, which the link may send
// to bring the line back in step, in the order it prefers them.
constexpr const char* kFences[] = {kAccelPoll, kModeRead};

// Whether a and b are the code of a command that awaits a reply (03, 41,
// 02, 01, 21): a line with that code is a reply, or one out of place.
bool isAwaitedCode(char a, char b);

// A line from the board that begins with "$11": a measurement frame.
bool isMeasurementFrame(const char* line);

// "02" + address + CR, uppercase, into a 16-character buffer.
void formatRegisterRead(char* out, uint8_t address);
// "01" + address + value + CR.
void formatRegisterWrite(char* out, uint8_t address, uint8_t value);

// Field positions of the lines that the library reads.
constexpr size_t kRegisterValuePos = 3;
constexpr size_t kFrameDataPos[4] = {3, 5, 7, 9};
constexpr size_t kFrameAccelPos[3] = {13, 17, 21};
constexpr size_t kPollAccelPos[3] = {5, 9, 13};
}  // namespace qxcmd
