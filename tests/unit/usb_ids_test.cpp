// What --list-ports says of a USB serial adapter: from a sysfs tree (here a
// copy of one's shape in a temporary folder) and from a Windows hardware ID.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tools/monitor/usb_ids.h"

namespace {

#ifndef _WIN32
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(UsbIds, TheUsbDeviceAboveATtyNamesItself) {
  char tmpl[] = "/tmp/usbids-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, dev = root + "/1-1", iface = dev + "/1-1:1.0", tty = iface + "/ttyUSB0";
  for (const std::string& d : {dev, iface, tty}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  // Nothing above the tty names a USB device yet.
  EXPECT_EQ(qxmon::usbids::fromSysfs(tty), "");
  put(dev + "/idVendor", "0403\n");
  put(dev + "/idProduct", "6001\n");
  EXPECT_EQ(qxmon::usbids::fromSysfs(tty), "USB 0403:6001");
  put(dev + "/manufacturer", "FTDI\n");
  put(dev + "/product", "FT232R USB UART\n");
  put(dev + "/serial", "A50285BI\n");
  EXPECT_EQ(qxmon::usbids::fromSysfs(tty), "FTDI FT232R USB UART, USB 0403:6001, serial A50285BI");
  EXPECT_EQ(qxmon::usbids::fromSysfs(iface), "FTDI FT232R USB UART, USB 0403:6001, serial A50285BI");
  std::system(("rm -rf " + root).c_str());
}
#endif

TEST(UsbIds, HardwareIds) {
  const struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "0403:6001"},
      {"USB\\VID_067B&PID_2303&REV_0300", "067b:2303"},
      {"usb\\vid_10c4&pid_ea60", "10c4:ea60"},
      {"ACPI\\PNP0501", ""},
      {"USB\\VID_06&PID_2303", ""},
      {"USB\\VID_067B", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qxmon::usbids::fromHardwareId(c.id), c.want) << c.id;
}

}  // namespace
