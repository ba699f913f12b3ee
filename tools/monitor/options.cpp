/*
 * Turns the command line into a checked Options, or into one line that says what is wrong with it.
 * parseOptions draws options from nextOption, which wraps getopt_long, and passes their values to
 * small parsers that answer with an empty string for success or with the error text. The first bad
 * value ends the scan, so the Options can be partly filled and should be used only after an empty
 * answer. The scan position lives in getopt's globals (optind, optarg, optopt), so two scans must
 * not be interleaved.
 */
#include "tools/monitor/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <getopt.h>

#include "driver/regmap.h"
#include "tools/monitor/listen.h"

namespace qxmon {
namespace {

// Address 0 goes on at the register pointer.
bool readable(uint8_t a) { return a == 0 || qxreg::ringOf(a) != nullptr; }
// The ring pointer is null for an address outside the register map, so it is tested before its
// writable flag is read.
bool writable(uint8_t a) {
  const qxreg::Ring* r = qxreg::ringOf(a);
  return a == 0 || (r && r->writable);
}

std::string parseRead(const std::string& spec, Transfer* t) {
  // Without a colon, find gives npos and substr takes the whole text: "E0" reads one byte, "E0:2"
  // two.
  const size_t colon = spec.find(':');
  if (!parseHexByte(spec.substr(0, colon), &t->address))
    return "--read wants ADDR[:COUNT] with ADDR a hex byte (E0), not '" + spec + "'";
  long n = 1;
  if (colon != std::string::npos && !parseNumber(spec.substr(colon + 1), 1, 256, &n))
    return "--read " + spec + ": COUNT is a decimal number from 1 to 256";
  if (!readable(t->address))
    return "--read " + spec + ": no register there; readable are 62-68, C0-C4, E0-E6 (00 goes on at the register pointer)";
  t->count = static_cast<uint16_t>(n);
  return "";
}

std::string parseWrite(const std::string& spec, Transfer* t) {
  const size_t eq = spec.find('=');
  if (eq == std::string::npos || !parseHexByte(spec.substr(0, eq), &t->address))
    return "--write wants ADDR=BYTE[,BYTE...] in hex (E1=5A), not '" + spec + "'";
  if (!writable(t->address))
    return "--write " + spec + ": only registers E0-E6 can be written (00 goes on at the register pointer)";
  // With "E1=5A,01", p starts at 3 and the comma at 5 ends 5A; then p is 6, and as no comma
  // follows, 01 is the last byte. An empty piece, as after a trailing comma, fails in
  // parseHexByte, so at least one byte is required.
  for (size_t p = eq + 1;;) {
    const size_t comma = spec.find(',', p);
    uint8_t b;
    if (!parseHexByte(spec.substr(p, comma == std::string::npos ? std::string::npos : comma - p), &b))
      return "--write " + spec + ": each BYTE is a hex byte from 00 to FF";
    t->bytes.push_back(b);
    // Tested after the push: 256 bytes pass, the 257th is refused.
    if (t->bytes.size() > 256) return "--write " + spec + ": at most 256 bytes";
    if (comma == std::string::npos) break;
    p = comma + 1;
  }
  return "";
}

}  // namespace

// Takes one or two digits, so "5" is 05. *out is written only on success.
bool parseHexByte(const std::string& s, uint8_t* out) {
  std::string h = s;
  // Only a text longer than two characters loses its prefix; "0x" alone is kept whole and fails
  // below on the x.
  if (h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h = h.substr(2);
  if (h.empty() || h.size() > 2) return false;
  unsigned v = 0;
  for (char c : h) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // For "E0": E gives 14, then 14 * 16 + 0 = 224.
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10));
  }
  *out = static_cast<uint8_t>(v);
  return true;
}

bool parseNumber(const std::string& s, long lo, long hi, long* out) {
  // strtol would skip leading blanks and take a sign; asking for a digit first refuses " 5", "+5"
  // and "-1".
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  // errno catches a number too large for long, *end catches text after the digits, as in "10ms".
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The command line is taken apart by getopt_long, the C library's (glibc on
// Linux, mingw-w64's on Windows): --opt value and --opt=value alike, and a
// unique abbreviation of a name. The values are checked by the callers.
int nextOption(int argc, char** argv, const option* longs, std::string* name, std::string* value, std::string* err) {
  // The option as the user wrote it, without its value.
  auto given = [&]() {
    // getopt has already moved optind past the word it took, so the option is the word before it;
    // "--rate=5" is cut to "--rate".
    const std::string a = argv[optind - 1];
    return a.substr(0, a.find('='));
  };
  opterr = 0;  // its messages are ours
  int index = -1;
  // '+': options end at the first word that is not one; ':': a missing
  // value is told apart from an unknown option.
  const int c = getopt_long(argc, argv, "+:h", longs, &index);
  // getopt_long gives -1 both at the end of the arguments and at the first word that is no option;
  // words left over tell the second case.
  if (c == -1) {
    if (optind < argc) *err = "unknown option '" + std::string(argv[optind]) + "'";
    return -1;
  }
  if (c == '?' || c == ':') {
    // The code of --help is the character 'h', so optopt alone would report "--help=x" as "-h".
    // Words that start with "--" are therefore named as the user wrote them.
    const bool longOne = std::string(argv[optind - 1]).rfind("--", 0) == 0;
    const std::string a =
        !longOne && optopt > 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt) : given();
    // A value given to an option that takes none (glibc says '?' for it,
    // mingw-w64 ':').
    *err = "unknown option '" + a + "'";
    // Starts from "unknown option" and replaces it when the table knows the name as one without a
    // value. The ':' case after the loop must leave that text alone, since ':' can mean either
    // mistake.
    for (const option* l = longs; l->name; ++l)
      if (l->has_arg == no_argument && a == std::string("--") + l->name) *err = a + " takes no value";
    if (c == ':' && err->find("takes no value") == std::string::npos) *err = a + " needs a value";
    return -1;
  }
  *name = index >= 0 ? std::string("--") + longs[index].name : std::string("-h");
  *value = optarg ? optarg : "";
  return c;
}

std::string parseOptions(int argc, char** argv, Options* o) {
  // The codes start above the character range, so none can be taken for 'h', '?' or ':'.
  enum { kLib = 256, kPort, kCsv, kTrace, kRate, kSeconds, kPoll, kStatus, kWeb, kRead, kWrite, kListPorts };
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},          {"list-ports", no_argument, nullptr, kListPorts},
      {"lib", required_argument, nullptr, kLib},    {"port", required_argument, nullptr, kPort},
      {"csv", required_argument, nullptr, kCsv},    {"trace", required_argument, nullptr, kTrace},
      {"rate", required_argument, nullptr, kRate},  {"seconds", required_argument, nullptr, kSeconds},
      {"poll", required_argument, nullptr, kPoll},  {"status", required_argument, nullptr, kStatus},
      {"web", required_argument, nullptr, kWeb},    {"read", required_argument, nullptr, kRead},
      {"write", required_argument, nullptr, kWrite}, {nullptr, 0, nullptr, 0}};
  optind = 0;  // a fresh scan
  std::string a, v, bad;
  // A repeated option replaces its earlier value, while --read and --write add to the list in the
  // order given.
  for (int c; (c = nextOption(argc, argv, kLong, &a, &v, &bad)) != -1;) {
    auto number = [&](long lo, long hi, long* out, const char* what) -> std::string {
      if (!parseNumber(v, lo, hi, out)) return a + " wants " + what + ", not '" + v + "'";
      return "";
    };
    std::string err;
    switch (c) {
      case 'h':
        o->help = true;
        break;
      case kListPorts:
        o->listPorts = true;
        break;
      case kLib:
      case kPort:
      case kCsv:
      case kTrace:
        // "--lib=" and "--lib ''" both reach this point with an empty value, which in Options
        // would look like the option not given.
        if (v.empty()) return a + " needs a value, not an empty one";
        (c == kLib ? o->lib : c == kPort ? o->port : c == kCsv ? o->csv : o->trace) = v;
        break;
      case kRate:
        err = number(0, 60000, &o->rateMs, "milliseconds from 0 (no measurements) to 60000");
        break;
      case kSeconds:
        // At most 366 days, 31622400 seconds, which fits a 32-bit long. The default of -1 cannot
        // be typed, as parseNumber takes no sign.
        err = number(0, 86400L * 366, &o->seconds, "a whole number of seconds");
        break;
      case kPoll:
        err = number(0, 60000, &o->pollMs, "milliseconds from 0 (no polls) to 60000");
        break;
      case kStatus:
        err = number(0, 86400, &o->statusS, "seconds from 0 (no status lines) to 86400");
        break;
      case kWeb: {
        // Parsed only to find mistakes early; Options keeps the text as given, not the parsed
        // address.
        web::Listen l;
        err = web::parseListen(v, &l);
        o->web = v;
        break;
      }
      case kRead:
      case kWrite: {
        Transfer t;
        t.write = c == kWrite;
        t.spec = v;
        err = t.write ? parseWrite(v, &t) : parseRead(v, &t);
        if (err.empty()) o->transfers.push_back(t);
        break;
      }
      default:
        return "unknown option '" + a + "'";
    }
    if (!err.empty()) return err;
  }
  // Filled by nextOption when it ended the scan on an error. It comes before the help test, so
  // "--help --nonsense" is still an error.
  if (!bad.empty()) return bad;
  // These two need no port, so they return before --port is demanded.
  if (o->help || o->listPorts) return "";
  if (o->port.empty()) return "--port is required (COM3, or on Linux a device such as /dev/ttyUSB0; --list-ports shows them)";
  return "";
}

const char* usageLine() { return "usage: qxmon [--lib LIBRARY] --port PORT [options]; qxmon --help lists the options\n"; }

const char* helpText() {
  return "usage: qxmon [--lib LIBRARY] --port PORT [--rate MS] [--seconds N] [--csv FILE|-]\n"
         "             [--read ADDR[:COUNT]]... [--write ADDR=BYTE[,BYTE...]]... [--poll MS]\n"
         "             [--trace FILE] [--status S] [--web [ADDR:]PORT]\n"
         "       qxmon --list-ports\n"
         "       qxmon calibrate --port PORT [options]   (the accelerometer; qxmon calibrate --help)\n"
         "  --lib LIBRARY    the driver library (default: QX5120.dll / libqx5120.so beside the monitor)\n"
         "  --port PORT      COMn; on Linux also a device path such as /dev/ttyUSB0\n"
         "  --rate MS        start a measurement every MS milliseconds (default 100; 0: none)\n"
         "  --seconds N      stop after N seconds (default: until Ctrl-C, or once the transfers\n"
         "                   are done when there is nothing else to do)\n"
         "  --csv FILE       record every frame to FILE as it comes ('-': standard output)\n"
         "  --read/--write   register transfers done once after start-up (hex: --read E0:2 --write E1=5A)\n"
         "  --poll MS        also poll the accelerometer every MS milliseconds (default: no polls)\n"
         "  --trace FILE     the library appends every byte on the line to FILE (sets QX_TRACE)\n"
         "  --status S       a status line every S seconds (default 10; 0: none)\n"
         "  --web [ADDR:]PORT  a live view in the browser at the URL printed (default address\n"
         "                   127.0.0.1; port 0: any free one); see docs/live-view.md\n"
         "  --list-ports     show the ports the library can reach, and the serial devices present\n"
         "exit codes: 0 done; 1 a port, file or library could not be used, or a transfer failed;\n"
         "            2 a bad command line; 3 measurements were asked for and none completed\n";
}

}  // namespace qxmon
