// Windows: the library opens \\.\COMn. Under Wine, COMn is the link
// dosdevices/comN in the Wine prefix.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/monitor/platform.h"
#include "tools/monitor/ports.h"
#include "tools/monitor/usb_ids.h"

namespace qxmon {
namespace {

// The Wine prefix's dosdevices folder as a Unix path.
std::string wineDosDevices() {
  // A variable that is set but empty counts as unset. With HOME=/home/u and no WINEPREFIX the
  // result is /home/u/.wine/dosdevices.
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix && *prefix) return std::string(prefix) + "/dosdevices";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "~") + "/.wine/dosdevices";
}

// Changes ASCII letters only, whatever the locale: COM3 becomes com3, the spelling of the link in
// dosdevices.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// A function of a loaded library as its own type, through void (*)(), the
// type GCC lets a function pointer be cast from and to.
template <typename F>
F procOf(HMODULE h, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(h, name)));
}

// What SetupAPI knows of each present port of the Ports class, by COM
// number: its friendly name (or description) and a USB adapter's VID:PID.
// setupapi.dll is loaded here, so the monitor starts without it.
std::map<long, std::string> portDescriptions() {
  std::map<long, std::string> out;
  HMODULE h = LoadLibraryA("setupapi.dll");
  if (!h) return out;
  // decltype takes each signature, calling convention included, from the SetupAPI header without
  // linking to the function itself.
  auto classDevs = procOf<decltype(&SetupDiGetClassDevsA)>(h, "SetupDiGetClassDevsA");
  auto enumInfo = procOf<decltype(&SetupDiEnumDeviceInfo)>(h, "SetupDiEnumDeviceInfo");
  auto property = procOf<decltype(&SetupDiGetDeviceRegistryPropertyA)>(h, "SetupDiGetDeviceRegistryPropertyA");
  auto devKey = procOf<decltype(&SetupDiOpenDevRegKey)>(h, "SetupDiOpenDevRegKey");
  auto destroy = procOf<decltype(&SetupDiDestroyDeviceInfoList)>(h, "SetupDiDestroyDeviceInfoList");
  // All five functions are needed below, so one missing means no descriptions at all; listPorts
  // then shows the ports without them.
  if (!classDevs || !enumInfo || !property || !devKey || !destroy) {
    FreeLibrary(h);
    return out;
  }
  // GUID_DEVCLASS_PORTS: serial and parallel ports.
  static const GUID kPorts = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
  HDEVINFO set = classDevs(&kPorts, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    FreeLibrary(h);
    return out;
  }
  SP_DEVINFO_DATA info;
  // SetupAPI checks this size to know the structure's layout, so it must be set before the first
  // enumeration call.
  info.cbSize = sizeof info;
  for (DWORD i = 0; enumInfo(set, i, &info); ++i) {
    char portName[64] = "";
    HKEY key = devKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key != INVALID_HANDLE_VALUE) {
      // Registry strings may be stored without their terminating zero. One byte of the 64 is held
      // back, so at most 63 are read and the last byte can be set to zero.
      DWORD len = sizeof portName - 1, type = 0;
      if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName), &len) != ERROR_SUCCESS ||
          type != REG_SZ)
        portName[0] = 0;
      portName[sizeof portName - 1] = 0;
      RegCloseKey(key);
    }
    bool bad = false;
    const long n = comNumber(portName, &bad);
    // The Ports class also holds parallel ports, and a port name that could not be read is left
    // empty; neither gives a COM number.
    if (!n) continue;
    // Reads one property as text, or gives an empty string when the call fails, as it does for a
    // property the device lacks or one longer than 1022 bytes. The last two bytes stay zero, so
    // even an unterminated string or multi-string ends inside the buffer.
    auto text = [&](DWORD what) {
      char b[1024] = "";
      DWORD type = 0;
      if (!property(set, &info, what, &type, reinterpret_cast<BYTE*>(b), sizeof b - 2, nullptr)) return std::string();
      b[sizeof b - 2] = 0;
      return std::string(b);  // a multi-string's first string
    };
    std::string d = text(SPDRP_FRIENDLYNAME);
    if (d.empty()) d = text(SPDRP_DEVICEDESC);
    const std::string usb = usbids::fromHardwareId(text(SPDRP_HARDWAREID));
    // The comma is added only after a name; a device without one gets a text that starts with "USB
    // ".
    if (!usb.empty()) d += (d.empty() ? "" : ", ") + std::string("USB ") + usb;
    if (!d.empty()) out[n] = d;
  }
  // destroy points into setupapi.dll, so the set has to go before the library is freed.
  destroy(set);
  FreeLibrary(h);
  return out;
}

}  // namespace

// Returns an empty string on success, otherwise the sentence to show the user. The given text is
// kept in either case.
std::string parsePort(const std::string& given, Port* p) {
  p->given = given;
  bool malformed = false;
  if (const long n = comNumber(given, &malformed)) {
    // Rebuilt from the number, so the rest of the monitor sees one spelling however the port was
    // typed.
    p->libName = "COM" + std::to_string(n);
    p->device = p->libName;
    return "";
  }
  if (malformed) return "--port " + given + ": a COM port is COM1 to COM128";
  if (given.find('/') != std::string::npos)
    return "--port " + given +
           ": the Windows monitor takes COM ports (COM1 to COM128); under Wine, make the device one (ln -sfn " +
           given + " " + wineDosDevices() + "/com3, then --port COM3), or run qxmon-wine " + given;
  return "--port " + given + ": give a COM port, COM1 to COM128 (qxmon --list-ports shows them)";
}

std::string preparePort(Port*) { return ""; }
bool isolatePort(Port*) { return false; }

std::string describePort(const Port& p) {
  if (platform::underWine()) return p.libName + " (" + wineDosDevices() + "/" + lower(p.libName) + ")";
  return p.libName;
}

std::string diagnoseOpenFailure(const Port& p, const std::vector<std::string>& reports) {
  std::string open;
  // Only the first report that names QXCOM_Open is examined; if there is none, open stays empty
  // and the last return answers with the first report of any kind.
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
    // The searched text is 14 characters long, so parsing starts at the first hex digit and stops
    // at the first character that is not one: "CreateFile (0x00000005" gives 5,
    // ERROR_ACCESS_DENIED.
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
  // Error codes without advice of their own end here, with the library's report passed on whole.
  if (!open.empty()) return "the library could not open " + describePort(p) + ": " + open;
  return "the device did not come up on " + describePort(p) + (reports.empty() ? "" : ": " + reports.front());
}

void releasePort(Port*) {}

void listPorts(std::FILE* out) {
  // Keyed by number, so a port found by several of the sources below is listed once, and COM2
  // comes before COM10.
  std::map<long, std::string> ports;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char name[256], data[256];
      // RegEnumValueA overwrites both lengths with the sizes it returned, so they must be set
      // afresh for each value.
      DWORD nameLen = sizeof name, dataLen = sizeof data, type = 0;
      if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataLen) !=
          ERROR_SUCCESS)
        break;
      if (type != REG_SZ) continue;
      // The data may lack its terminating zero. When it fills all 256 bytes, the last one is given
      // up for the zero.
      data[dataLen < sizeof data ? dataLen : sizeof data - 1] = 0;
      bool bad = false;
      // In this key the value's data is the COM name and the value's name is the device behind it,
      // which is what the list shows.
      if (const long n = comNumber(data, &bad)) ports[n] = name;
    }
    RegCloseKey(key);
  }
  static char names[65536];
  // With a null name the call fills the buffer with all device names, one after another, and an
  // empty name ends them. If they do not fit it returns 0 and this source is skipped.
  if (QueryDosDeviceA(nullptr, names, sizeof names)) {
    for (const char* n = names; *n; n += std::strlen(n) + 1) {
      bool bad = false;
      const long k = comNumber(n, &bad);
      // An entry from the registry is kept; this source only adds ports missing there.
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
      // FindFirstFileA has already filled fd with the first match, so the body runs before the
      // next one is fetched.
      do {
        bool bad = false;
        // Unlike the source before, this replaces an earlier entry, so under Wine the list shows
        // the link's Unix path.
        if (const long k = comNumber(fd.cFileName, &bad)) ports[k] = wineDosDevices() + "/" + lower(fd.cFileName);
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
  }
  const std::map<long, std::string> described = portDescriptions();
  std::fprintf(out, "COM ports the library can reach:\n");
  for (const auto& p : ports) {
    const auto d = described.find(p.first);
    // The temporary strings last until the call returns, so their c_str() pointers stay valid
    // while it prints.
    std::fprintf(out, "  %-7s %s%s\n", ("COM" + std::to_string(p.first)).c_str(), p.second.c_str(),
                 d == described.end() ? "" : (" (" + d->second + ")").c_str());
  }
  if (ports.empty()) std::fprintf(out, "  none found\n");
  // Wine lists no device of the Ports class: it has no description or
  // VID:PID to give.
  if (wine && described.empty() && !ports.empty())
    std::fprintf(out, "  (Wine's SetupAPI lists no serial port devices, so there is no description or USB VID:PID to "
                      "show; qxmon --list-ports on Linux reads them from sysfs)\n");
  if (wine)
    std::fprintf(out,
                 "Under Wine, COMn is the link %s/comN (ls -l there shows where each points): link a Linux "
                 "device as a port with ln -sfn /dev/ttyUSB0 %s/com3.\n",
                 wineDosDevices().c_str(), wineDosDevices().c_str());
}

}  // namespace qxmon
