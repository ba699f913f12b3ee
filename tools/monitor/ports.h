// Ports as users name them, turned into the "COMn" the library takes, with
// messages that name the device behind a port and the likely fix when it
// cannot be opened.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qxmon {

struct Port {
  std::string given;       // as typed
  std::string libName;     // "COMn", for QXD_InitDevice
  std::string device;      // what it stands for, for messages
  std::string path;        // Linux: the path the library opens
  std::string privateDir;  // Linux: the folder of links made for a device path
  std::string emptyDir;    // Linux: the empty folder of isolatePort
};

// "COM3", "com3", "\\.\COM3", and on Linux a device path ("/dev/ttyUSB0",
// "ttyUSB0"). "" or the line that says what is wrong with it.
std::string parsePort(const std::string& given, Port* p);
// What both the monitor and the calibration check before anything else: the
// pass-phrase setting (one the library would pass over for its default) and
// the port given. "" or the usage error to show.
std::string checkStartUp(const std::string& given, Port* p);
// Linux: makes the folder of links for a device path and names it in
// QX_COM_DIR; checks that the device is there and can be opened by this
// user. "" or the one line that says what to do.
std::string preparePort(Port* p);
// Linux: names an empty folder of its own in QX_COM_DIR, so that a library
// that opens real ports opens none (the simulation build opens its board
// whatever the port). False when the folder cannot be made.
bool isolatePort(Port* p);
// The one line after the library failed to open the port, from its reports.
std::string diagnoseOpenFailure(const Port& p, const std::vector<std::string>& reports);
// "COM5 (/tmp/dev/com5 -> /dev/pts/3)"
std::string describePort(const Port& p);
void releasePort(Port* p);
// --list-ports.
void listPorts(std::FILE* out);

// "COM" and a number, any case; 0 when it is not such a name.
long comNumber(const std::string& name, bool* malformed);

}  // namespace qxmon
