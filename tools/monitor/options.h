// The monitor's command line: every option is checked here, before anything
// is opened or loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct option;  // <getopt.h>

namespace qxmon {

struct Transfer {
  bool write = false;
  uint8_t address = 0;
  uint16_t count = 1;          // bytes to read
  std::vector<uint8_t> bytes;  // bytes to write
  std::string spec;            // as the user gave it, for messages
};

struct Options {
  std::string lib;    // empty: the library beside the monitor
  std::string port;   // as given
  std::string csv;    // "-" for standard output
  std::string trace;  // QX_TRACE for the library
  std::string web;    // --web [ADDR:]PORT as given; "" for no live view
  long rateMs = 100;  // 0: no measurements
  long seconds = -1;  // -1: until Ctrl-C (or until the transfers are done)
  long pollMs = 0;    // acceleration polls, 0: none
  long statusS = 10;  // live status line, 0: none
  bool listPorts = false;
  bool help = false;
  std::vector<Transfer> transfers;
};

// Fills o from the arguments; returns "" or the one line that says what is
// wrong with them.
std::string parseOptions(int argc, char** argv, Options* o);

// The next option of a command line, through getopt_long (set optind to 0
// before the first): its code (the table's val), *name as "--name" and
// *value; -1 at the end, with *err set when the command line is wrong (an
// unknown option, a missing value, a value for an option that takes none).
int nextOption(int argc, char** argv, const ::option* longs, std::string* name, std::string* value, std::string* err);

// "E0", "0xE0": a byte in hex.
bool parseHexByte(const std::string& s, uint8_t* out);
// A whole decimal number within [lo, hi].
bool parseNumber(const std::string& s, long lo, long hi, long* out);

// The one-line hint after a usage error, and the full help.
const char* usageLine();
const char* helpText();

}  // namespace qxmon
