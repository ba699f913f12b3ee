// Windows: the library opens \\.\COMn. Under Wine, COMn is the link
// dosdevices/comN in the Wine prefix.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/monitor/platform.h"
#include "tools/monitor/ports.h"

namespace qxmon {
namespace {

// The Wine prefix's dosdevices folder as a Unix path.
std::string wineDosDevices() {
  const char* prefix = std::getenv("WINEPREFIX");
  // A WINEPREFIX that is set but empty counts as unset, so the default prefix under HOME is used.
  if (prefix && *prefix) return std::string(prefix) + "/dosdevices";
  const char* home = std::getenv("HOME");
  // Without HOME the text keeps a literal ~, which a shell expands when a printed ln command is
  // pasted.
  return std::string(home && *home ? home : "~") + "/.wine/dosdevices";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

}  // namespace

// Returns an empty string on success and the message for the user otherwise; given is filled in
// either way. A port number of 7 makes both libName and device "COM7".
std::string parsePort(const std::string& given, Port* p) {
  p->given = given;
  bool malformed = false;
  if (const long n = comNumber(given, &malformed)) {
    p->libName = "COM" + std::to_string(n);
    p->device = p->libName;
    return "";
  }
  // Reached with a port number of 0. The malformed flag separates a COM name with a bad number
  // from text that is no COM name, which gets the messages below.
  if (malformed) return "--port " + given + ": a COM port is COM1 to COM128";
  if (given.find('/') != std::string::npos)
    return "--port " + given +
           ": the Windows monitor takes COM ports (COM1 to COM128); under Wine, make the device one (ln -sfn " +
           given + " " + wineDosDevices() + "/com3, then --port COM3), or run qxmon-wine " + given;
  return "--port " + given + ": give a COM port, COM1 to COM128 (qxmon --list-ports shows them)";
}

// Nothing needs setting up or undoing here; the empty string tells the caller to go on.
std::string preparePort(Port*) { return ""; }
bool isolatePort(Port*) { return false; }

std::string describePort(const Port& p) {
  if (platform::underWine()) return p.libName + " (" + wineDosDevices() + "/" + lower(p.libName) + ")";
  return p.libName;
}

// Goes from the most specific cause to the least: a wrong kind of device, a known Windows error
// code, the library's own text, then whatever was reported first.
std::string diagnoseOpenFailure(const Port& p, const std::vector<std::string>& reports) {
  std::string open;
  for (const auto& r : reports)
    if (r.find("QXCOM_Open") != std::string::npos) {
      open = r;
      break;
    }
  const bool wine = platform::underWine();
  const std::string link = wineDosDevices() + "/" + lower(p.libName);
  if (open.find("not RS232-C") != std::string::npos)
    return p.libName + " is not a serial port (RS-232)" +
           (wine ? ": under Wine, " + link + " points at something that is not a terminal device" : std::string());
  const size_t code = open.find("CreateFile (0x");
  if (code != std::string::npos) {
    // 14 is the length of "CreateFile (0x", so parsing starts at the hex digits and stops at the
    // first other character: "CreateFile (0x5)" gives 5, ERROR_ACCESS_DENIED. A code not handled
    // below falls through to the general message.
    const unsigned long e = std::strtoul(open.c_str() + code + 14, nullptr, 16);
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      if (wine)
        return p.libName + " does not exist: under Wine it is the link " + link +
               ", which is missing or points at nothing (ln -sfn /dev/ttyUSB0 " + link + ")";
      return p.libName + " does not exist on this machine: check the adapter's COM number in the Device Manager "
             "(qxmon --list-ports shows the ports present)";
    }
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
      return p.libName + " is in use by another program (a port opens for one program at a time; Process "
             "Explorer's Find Handle, searching for \\Device\\Serial, shows which): close it and try again";
  }
  if (!open.empty()) return "the library could not open " + describePort(p) + ": " + open;
  return "the device did not come up on " + describePort(p) + (reports.empty() ? "" : ": " + reports.front());
}

void releasePort(Port*) {}

// Merges the registry, the DOS device names and, under Wine, the prefix's links. The map is keyed
// by number, so a port found twice is listed once and COM2 comes before COM10.
void listPorts(std::FILE* out) {
  std::map<long, std::string> ports;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char name[256], data[256];
      // Set afresh for each value, because RegEnumValueA replaces the buffer sizes with the
      // lengths it stored.
      DWORD nameLen = sizeof name, dataLen = sizeof data, type = 0;
      if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataLen) !=
          ERROR_SUCCESS)
        break;
      if (type != REG_SZ) continue;
      // Registry strings may lack their terminating zero. With all 256 bytes filled, the last one
      // is overwritten.
      data[dataLen < sizeof data ? dataLen : sizeof data - 1] = 0;
      bool bad = false;
      if (const long n = comNumber(data, &bad)) ports[n] = name;
    }
    RegCloseKey(key);
  }
  static char names[65536];
  if (QueryDosDeviceA(nullptr, names, sizeof names)) {
    // The names lie end to end, each closed by a zero, and an empty name ends the list: from
    // "COM1" the next is 5 bytes on.
    for (const char* n = names; *n; n += std::strlen(n) + 1) {
      bool bad = false;
      const long k = comNumber(n, &bad);
      // A port the registry named keeps that name.
      if (!k || ports.count(k)) continue;
      char target[512];
      ports[k] = QueryDosDeviceA(n, target, sizeof target) ? target : "";
    }
  }
  const bool wine = platform::underWine();
  if (wine) {
    // Links in the prefix's dosdevices folder, seen through drive Z:.
    std::string dir = "Z:" + wineDosDevices();
    for (char& c : dir)
      if (c == '/') c = '\\';
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\com*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        bool bad = false;
        // Replaces an entry found earlier, so under Wine the link's path is shown.
        if (const long k = comNumber(fd.cFileName, &bad)) ports[k] = wineDosDevices() + "/" + lower(fd.cFileName);
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
  }
  std::fprintf(out, "COM ports the library can reach:\n");
  for (const auto& p : ports)
    std::fprintf(out, "  %-7s %s\n", ("COM" + std::to_string(p.first)).c_str(), p.second.c_str());
  if (ports.empty()) std::fprintf(out, "  none found\n");
  if (wine)
    std::fprintf(out,
                 "Under Wine, COMn is the link %s/comN (ls -l there shows where each points): link a Linux "
                 "device as a port with ln -sfn /dev/ttyUSB0 %s/com3.\n",
                 wineDosDevices().c_str(), wineDosDevices().c_str());
}

}  // namespace qxmon
