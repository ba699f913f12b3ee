// Linux: the library opens port n as QX_COM_DIR/com<n> when that is set,
// otherwise /dev/ttyS<n-1>. A device path is given to it through a private
// folder holding one link, com1.
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tools/monitor/platform.h"
#include "tools/monitor/ports.h"
#include "tools/monitor/usb_ids.h"

namespace qxmon {
namespace {

// A variable that is set but empty counts as not set.
std::string comDir() {
  const char* d = std::getenv("QX_COM_DIR");
  return d && *d ? d : "";
}

// Port 3 is /dev/ttyS2, or com3 in the folder. The variable is read at each call, so a path made
// earlier does not follow a later change of QX_COM_DIR.
std::string comPath(long n) {
  const std::string dir = comDir();
  return dir.empty() ? "/dev/ttyS" + std::to_string(n - 1) : dir + "/com" + std::to_string(n);
}

// Returns the target as written in the link, or "" when the path is no link or cannot be read.
std::string readLink(const std::string& path) {
  char b[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), b, sizeof b - 1);
  if (n <= 0) return "";
  b[n] = 0;
  return b;
}

// "a -> b -> c", following each link as it is written.
std::string chain(std::string path) {
  std::string out = path;
  // The limit ends a circle of links. A path that is missing or no link ends the chain too, so a
  // dangling link still shows the target it names.
  for (int i = 0; i < 12; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target = readLink(path);
    if (target.empty()) break;
    // A relative target counts from the link's own folder: /dev/serial/by-id/x with target
    // ../../ttyUSB0 becomes /dev/serial/by-id/../../ttyUSB0, which still opens.
    if (target[0] != '/') target = path.substr(0, path.rfind('/') + 1) + target;
    out += " -> " + target;
    path = target;
  }
  return out;
}

std::string modeText(mode_t m) {
  std::string s = S_ISCHR(m) ? "c" : S_ISDIR(m) ? "d" : S_ISREG(m) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // 0400 is the owner's read bit, and each shift moves to the next of the nine: 0660 on a
  // character device gives "crw-rw----".
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

std::string groupName(gid_t g) {
  const group* gr = ::getgrgid(g);
  // A group without a name entry is shown by its number.
  return gr ? gr->gr_name : std::to_string(g);
}

std::string ownerName(uid_t u) {
  const passwd* pw = ::getpwuid(u);
  return pw ? pw->pw_name : std::to_string(u);
}

// shown: the port as the messages name it; path: what is opened.
std::string permissionMessage(const std::string& shown, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "permission denied on " + shown;
  const std::string grp = groupName(st.st_gid);
  std::string m = "permission denied on " + shown + " (" + modeText(st.st_mode) + " " + ownerName(st.st_uid) + ":" +
                  grp + "): ";
  // Joining the group helps only if it has both read and write; mode 0620 gives 020 here and gets
  // the other advice.
  if ((st.st_mode & 060) == 060)
    m += "add yourself to the group " + grp + " (sudo usermod -aG " + grp + " $USER, then log in again)";
  else
    m += "the device gives its group no read and write access; ask for access to it (for example a udev rule "
         "that gives it to the group dialout)";
  return m;
}

std::string processName(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  // The process may have ended by now; the name then stays empty and only the pid is shown.
  std::string name;
  std::getline(comm, name);
  return "pid " + pid + (name.empty() ? "" : " (" + name + ")");
}

// The processes holding a lock on the device node (the library's flock), as
// /proc/locks lists them: "1: FLOCK ADVISORY WRITE 123 00:05:42 0 EOF".
std::vector<std::string> lockers(const struct stat& node) {
  std::vector<std::string> found;
  std::ifstream locks("/proc/locks");
  std::string line;
  // Five processes are enough for a message.
  while (std::getline(locks, line) && found.size() < 5) {
    char kind[16], pid[16];
    unsigned maj = 0, min = 0;
    unsigned long ino = 0;
    // On the line above this reads FLOCK, 123, 00, 05 and 42; the device numbers are hex, the
    // inode decimal. A line for a waiting lock has an extra "->" word, which shifts the fields so
    // that fewer than five match, and it is skipped.
    if (std::sscanf(line.c_str(), "%*[^:]: %15s %*s %*s %15s %x:%x:%lu", kind, pid, &maj, &min, &ino) != 5) continue;
    // The lock belongs to the node as a file, so the match is by inode and by the file system that
    // holds it (st_dev), not by the device it stands for (st_rdev).
    if (ino == node.st_ino && maj == major(node.st_dev) && min == minor(node.st_dev) &&
        std::to_string(::getpid()) != pid)
      found.push_back(processName(pid));
  }
  return found;
}

// Processes that hold the character device open, as "pid 123 (minicom)":
// those that lock it, else all that have it open.
std::vector<std::string> holders(const std::string& dev, bool* incomplete) {
  std::vector<std::string> found;
  *incomplete = false;
  struct stat want;
  if (::stat(dev.c_str(), &want) != 0 || !S_ISCHR(want.st_mode)) return found;
  // A lock names the program in the way directly; the slower walk through /proc runs only when
  // there is none.
  found = lockers(want);
  if (!found.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    // Only the numeric entries of /proc are processes.
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])) || self == e->d_name) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) {
      // Another user's process does not let its descriptors be listed, so the answer may miss a
      // holder.
      if (errno == EACCES) *incomplete = true;
      continue;
    }
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      // stat goes through the descriptor's link to the open file. Comparing st_rdev finds the
      // device even when it was opened through another node or link.
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev)
        holds = true;
    }
    ::closedir(fds);
    if (holds && found.size() < 5) found.push_back(processName(e->d_name));
  }
  ::closedir(proc);
  return found;
}

// Chooses among three cases for a COM name (no folder set, no link in it, a link to nowhere) and
// one for a device path.
std::string noSuchDevice(const Port& p) {
  // parsePort gives a device path the name COM1 as well, so libName cannot tell the two apart; the
  // text the user typed does.
  if (p.privateDir.empty() && !p.libName.empty() && p.given.find('/') == std::string::npos &&
      p.given.rfind("tty", 0) != 0) {
    const std::string dir = comDir();
    if (dir.empty())
      return p.libName + " is " + p.path +
             " (port n is /dev/ttyS<n-1> unless QX_COM_DIR names a folder of com<n> links), and there is no such "
             "device: give the device instead (--port /dev/ttyUSB0; qxmon --list-ports shows what is present)";
    struct stat st;
    // lstat looks at the link itself: a failure means there is no link, success means that its
    // target is missing.
    if (::lstat(p.path.c_str(), &st) != 0)
      return p.libName + " is " + p.path + " (QX_COM_DIR is set, so port n is that folder's com<n> only), and " +
             "there is no such link: make it (ln -s /dev/ttyUSB0 " + p.path +
             ") or give the device (--port /dev/ttyUSB0)";
    return p.libName + " is " + chain(p.path) + ", and there is no such device: point the link at the board's " +
           "device, or give the device (--port /dev/ttyUSB0; qxmon --list-ports shows what is present)";
  }
  return "no such device " + chain(p.device) +
         ": check that the board or its adapter is plugged in (qxmon --list-ports shows the serial devices present)";
}

std::string sysfsName(const struct stat& st) {
  // For example /sys/dev/char/4:64 links to a path that ends in tty/ttyS0.
  const std::string l =
      readLink("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  return l;
}

// What a device is, in a few words; "" for a plain serial device.
std::string state(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  if (!S_ISCHR(st.st_mode)) return "not a device";
  const unsigned maj = major(st.st_rdev);
  // Settled by the major number before the sysfs lookup, which would otherwise decide what a
  // pseudo-terminal is called.
  if (maj >= 136 && maj <= 143) return "pseudo-terminal";
  const std::string sys = sysfsName(st);
  if (sys.find("/tty/") == std::string::npos) return "not a serial device";
  const std::string name = sys.substr(sys.rfind('/') + 1);
  std::string what;
  if (name.rfind("ttyS", 0) == 0) {
    std::ifstream t("/sys/class/tty/" + name + "/type");
    int type = -1;
    // The kernel reports type 0 for a ttyS node without hardware. If the type cannot be read, the
    // port passes as a UART. Returning here keeps the text free of the access note added below,
    // which noUart depends on.
    if (t >> type && type == 0) return "no UART behind it";
    what = "UART";
  } else {
    // The link ends in the driver's name, so ".../drivers/ftdi_sio" gives "ftdi_sio".
    const std::string drv = readLink("/sys/class/tty/" + name + "/device/driver");
    if (!drv.empty()) what = drv.substr(drv.rfind('/') + 1);
    // A USB adapter: what it says of itself, and its VID:PID.
    char real[PATH_MAX];
    // The link is resolved in full because fromSysfs is given the device's real place in the sysfs
    // tree.
    if (::realpath(("/sys/class/tty/" + name + "/device").c_str(), real)) {
      const std::string usb = usbids::fromSysfs(real);
      if (!usb.empty()) what += (what.empty() ? "" : ", ") + usb;
    }
  }
  if (::access(path.c_str(), R_OK | W_OK) != 0) what += std::string(what.empty() ? "" : ", ") + "no access: group " + groupName(st.st_gid);
  return what;
}

// Compares the whole text, so the wording here and in state must change together.
bool noUart(const std::string& path) { return state(path) == "no UART behind it"; }

std::string tmpRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A new folder of this process's own under TMPDIR; "" (errno set) when not.
std::string makeFolder() {
  // mkdtemp needs the six X at the end and replaces them in place, hence the writable copy with
  // its own terminator.
  const std::string tmpl = tmpRoot() + "/qxmon-port-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace

// A COM name gets its path here. A device path leaves path empty, which is how preparePort knows
// that it has a link to make.
std::string parsePort(const std::string& given, Port* p) {
  p->given = given;
  bool malformed = false;
  if (const long n = comNumber(given, &malformed)) {
    p->libName = "COM" + std::to_string(n);
    p->path = comPath(n);
    p->device = p->path;
    return "";
  }
  // The name began as a COM port but its number is no good, so it is not tried as a device name.
  if (malformed) return "--port " + given + ": a COM port is COM1 to COM128 (or give the device, such as /dev/ttyUSB0)";
  if (given.find('/') != std::string::npos)
    p->device = given;
  else if (given.rfind("tty", 0) == 0)
    p->device = "/dev/" + given;
  else
    return "--port " + given + ": give COMn or a device path such as /dev/ttyUSB0 (qxmon --list-ports shows them)";
  // The private folder holds the single link com1, so the library must be told COM1 whatever the
  // device is called.
  p->libName = "COM1";
  return "";
}

// On an error the folder and link made so far stay recorded in p, so releasePort can still remove
// them.
std::string preparePort(Port* p) {
  if (p->path.empty()) {
    // A device path: absolute, then one link in a private folder.
    if (p->device[0] != '/') p->device = platform::fullPath(p->device);
    struct stat st;
    // Checked before anything is created, so a mistyped device leaves no folder behind.
    if (::stat(p->device.c_str(), &st) != 0) return noSuchDevice(*p);
    p->privateDir = makeFolder();
    if (p->privateDir.empty())
      return "cannot make a folder for the port's link in " + tmpRoot() + ": " + std::strerror(errno) +
             " (set TMPDIR to a writable folder)";
    p->path = p->privateDir + "/com1";
    if (::symlink(p->device.c_str(), p->path.c_str()) != 0)
      return "cannot link " + p->path + " to " + p->device + ": " + std::strerror(errno);
    // The library finds com1 only through this variable, so it must be set before the port is
    // opened.
    platform::setEnv("QX_COM_DIR", p->privateDir);
  }
  struct stat st;
  if (::stat(p->path.c_str(), &st) != 0) {
    // Here a folder on the way to the device refuses access, so the device may well exist.
    if (errno == EACCES) return permissionMessage(describePort(*p), p->path);
    return noSuchDevice(*p);
  }
  if (!S_ISCHR(st.st_mode))
    return describePort(*p) + " is not a serial device (" + (S_ISDIR(st.st_mode) ? "a folder" : "not a device") +
           "): give the board's device, such as /dev/ttyUSB0";
  // Only a refusal for lack of rights is reported here; other causes are left for the open itself
  // to show.
  if (::access(p->path.c_str(), R_OK | W_OK) != 0 && errno == EACCES) return permissionMessage(describePort(*p), p->path);
  if (noUart(p->path))
    return describePort(*p) + " has no UART behind it (most /dev/ttyS* are placeholders; port n is /dev/ttyS<n-1> " +
           "unless QX_COM_DIR names a folder of com<n> links): give the board's device, such as /dev/ttyUSB0 " +
           "(qxmon --list-ports shows what is present)";
  return "";
}

bool isolatePort(Port* p) {
  p->emptyDir = makeFolder();
  if (p->emptyDir.empty()) return false;
  // Replaces any folder named before; p->path keeps its old value.
  platform::setEnv("QX_COM_DIR", p->emptyDir);
  return true;
}

std::string diagnoseOpenFailure(const Port& p, const std::vector<std::string>& reports) {
  std::string open;
  // The first report that mentions the open call decides; later ones are not looked at.
  for (const auto& r : reports)
    if (r.find("QXCOM_Open") != std::string::npos) {
      open = r;
      break;
    }
  const std::string dev = describePort(p);
  if (open.find("not RS232-C") != std::string::npos)
    return dev + " is not a serial port (not a terminal device): give the board's serial device, such as /dev/ttyUSB0";
  const size_t code = open.find("CreateFile (0x");
  if (code != std::string::npos) {
    // The 14 characters of "CreateFile (0x" are skipped and the hex digits after them are read as
    // an errno value: "CreateFile (0x10)" gives 16, which is EBUSY on Linux.
    const unsigned long e = std::strtoul(open.c_str() + code + 14, nullptr, 16);
    if (e == EAGAIN || e == EBUSY) {
      bool incomplete = false;
      const std::vector<std::string> who = holders(p.path, &incomplete);
      std::string m = dev + " is in use";
      if (!who.empty()) {
        m += ": held by ";
        for (size_t i = 0; i < who.size(); ++i) m += (i ? ", " : "") + who[i];
        m += "; close that program and try again";
      } else {
        // No holder was found, for example because it belongs to another user, so the message
        // gives a command to look for it.
        m += " by another program (fuser -v " + p.path + " shows which); close it and try again";
      }
      return m;
    }
    if (e == EACCES || e == EPERM) return permissionMessage(dev, p.path);
    if (e == ENOENT || e == ENXIO || e == ENODEV) return noSuchDevice(p);
  }
  if (!open.empty()) return "the library could not open " + dev + ": " + open;
  // Reached when no report mentions the open call; the first report, if there is one, serves as
  // the reason.
  return "the device did not come up on " + dev + (reports.empty() ? "" : ": " + reports.front());
}

// For a device path the private link would mean little to the user, so the device itself is shown.
// Call it only after preparePort for such a port, as path is empty until then.
std::string describePort(const Port& p) {
  if (!p.privateDir.empty()) return chain(p.device);
  return p.libName + " (" + chain(p.path) + ")";
}

// May be called again, since the folder names are cleared once handled.
void releasePort(Port* p) {
  if (!p->emptyDir.empty()) ::rmdir(p->emptyDir.c_str());
  p->emptyDir.clear();
  // For a COM name, path is the system's own node or the user's own link, so it must never reach
  // the unlink below. The link goes before the folder because rmdir removes only an empty one.
  if (p->privateDir.empty()) return;
  ::unlink(p->path.c_str());
  ::rmdir(p->privateDir.c_str());
  p->privateDir.clear();
}

void listPorts(std::FILE* out) {
  // Prints one port with its chain of links and, when state has something to say, that in
  // brackets.
  auto line = [&](const std::string& name, const std::string& path) {
    const std::string s = state(path);
    std::fprintf(out, "  %-7s %s%s\n", name.c_str(), chain(path).c_str(), s.empty() ? "" : (" (" + s + ")").c_str());
  };
  std::fprintf(out, "COM ports the library can reach:\n");
  const std::string dir = comDir();
  int shown = 0, hidden = 0;
  if (!dir.empty()) {
    std::fprintf(out, "  (QX_COM_DIR=%s: port n is its com<n> and nothing else)\n", dir.c_str());
    std::vector<long> found;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        bool bad = false;
        // The library looks for com<n> in lower case, so "COM3" in the folder is passed over
        // although comNumber would accept it. Names with a bad number give 0 and are dropped
        // without a message.
        const long n = std::strncmp(e->d_name, "com", 3) == 0 ? comNumber(e->d_name, &bad) : 0;
        if (n) found.push_back(n);
      }
      ::closedir(d);
    }
    // readdir has no useful order; sorting the numbers puts com10 after com9.
    std::sort(found.begin(), found.end());
    for (long n : found) line("COM" + std::to_string(n), comPath(n)), ++shown;
    if (!shown) std::fprintf(out, "  none: link com<n> there to a device (ln -s /dev/ttyUSB0 %s/com3)\n", dir.c_str());
  } else {
    std::fprintf(out, "  (port n is /dev/ttyS<n-1>; QX_COM_DIR can name a folder of com<n> links instead)\n");
    for (long n = 1; n <= 128; ++n) {
      const std::string path = comPath(n);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      // Many systems have ttyS nodes without hardware; they are counted, not listed, so that the
      // real ports stand out.
      if (noUart(path)) {
        ++hidden;
        continue;
      }
      line("COM" + std::to_string(n), path);
      ++shown;
    }
    if (!shown) std::fprintf(out, "  none\n");
  }
  std::fprintf(out, "Serial devices present:\n");
  // Prefix and number are kept apart so that ttyUSB10 sorts after ttyUSB2.
  struct Dev {
    std::string prefix;
    long n;
    std::string path;
  };
  std::vector<Dev> devs;
  if (DIR* d = ::opendir("/dev")) {
    while (dirent* e = ::readdir(d)) {
      for (const char* pre : {"ttyS", "ttyUSB", "ttyACM"}) {
        const size_t k = std::strlen(pre);
        if (std::strncmp(e->d_name, pre, k) != 0 || !e->d_name[k]) continue;
        char* end = nullptr;
        const long n = std::strtol(e->d_name + k, &end, 10);
        // The rest of the name must be a number: "ttySAC0" matches the prefix ttyS but is dropped,
        // as "AC0" is none.
        if (*end) continue;
        devs.push_back({pre, n, std::string("/dev/") + e->d_name});
      }
    }
    ::closedir(d);
  }
  std::sort(devs.begin(), devs.end(), [](const Dev& a, const Dev& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.n < b.n;
  });
  int listed = 0, quiet = 0;
  for (const Dev& d : devs) {
    if (d.prefix == "ttyS" && noUart(d.path)) {
      ++quiet;
      continue;
    }
    line("", d.path);
    ++listed;
  }
  // These links usually lead to devices listed above, but their names stay the same when the
  // adapter gets another number.
  if (DIR* d = ::opendir("/dev/serial/by-id")) {
    std::vector<std::string> ids;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.push_back(std::string("/dev/serial/by-id/") + e->d_name);
    ::closedir(d);
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) line("", id), ++listed;
  }
  if (!listed) std::fprintf(out, "  none found (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, /dev/serial/by-id/*)\n");
  // Both passes can count the same ttyS nodes, so the larger count is shown and not the sum: 28
  // and 28 give 28. With QX_COM_DIR set, hidden stays 0 and quiet is used.
  if (quiet || hidden)
    std::fprintf(out, "  (%d more /dev/ttyS* have no UART behind them)\n", quiet > hidden ? quiet : hidden);
  std::fprintf(out, "Give a device to the monitor as --port DEVICE (for example --port /dev/ttyUSB0).\n");
}

}  // namespace qxmon
