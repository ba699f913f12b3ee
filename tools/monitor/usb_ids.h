// What a serial port's USB adapter says of itself, for --list-ports: on
// Linux read from sysfs (the tty's device folder and the USB device above
// it), on Windows from the hardware ID SetupAPI gives
// ("FTDIBUS\COMPORT&VID_0403&PID_6001"). Header-only and free of the
// platform, so that both builds and the unit tests share it.
#pragma once

#include <cctype>
#include <fstream>
#include <string>

namespace qxmon {
namespace usbids {

// The first line of a small sysfs file, without its line end; "" when there
// is none.
inline std::string firstLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  if (!f || !std::getline(f, s)) return "";
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// dir: the real path of a tty's device folder (/sys/devices/.../1-1:1.0/ttyUSB0).
// The USB device is the nearest folder above it with idVendor and idProduct:
// "FTDI FT232R USB UART, USB 0403:6001, serial A50285BI"; "" for a device
// that is not on USB.
inline std::string fromSysfs(std::string dir) {
  for (int up = 0; up < 8 && dir.size() > 1; ++up) {
    const std::string vid = firstLine(dir + "/idVendor"), pid = firstLine(dir + "/idProduct");
    if (!vid.empty() && !pid.empty()) {
      std::string name = firstLine(dir + "/manufacturer");
      const std::string product = firstLine(dir + "/product"), serial = firstLine(dir + "/serial");
      if (!product.empty()) name += (name.empty() ? "" : " ") + product;
      return name + (name.empty() ? "" : ", ") + "USB " + vid + ":" + pid + (serial.empty() ? "" : ", serial " + serial);
    }
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.erase(slash);
  }
  return "";
}

// "VID_0403&PID_6001" anywhere in a hardware ID: "0403:6001" (lower case,
// as lsusb writes it); "" without both.
inline std::string fromHardwareId(const std::string& id) {
  auto field = [&id](const char* key) -> std::string {
    std::string up;
    for (char c : id) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t at = up.find(key);
    if (at == std::string::npos || at + 8 > up.size()) return "";
    std::string v = up.substr(at + 4, 4);
    for (char& c : v) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return v;
  };
  const std::string vid = field("VID_"), pid = field("PID_");
  return vid.empty() || pid.empty() ? "" : vid + ":" + pid;
}

}  // namespace usbids
}  // namespace qxmon
