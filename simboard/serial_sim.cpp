// The port of the simulation build: in place of serial_win32.cpp or
// serial_posix.cpp, every COM<n> opens the simulated board inside the
// process (the board model beside it, the same code as qxsim's). The
// bytes on this line are the bytes a real line carries: the commands one
// byte at a time, the board's writes as it makes them.
//
// The board powers up as the library loads, keeps its registers while the
// port is closed and opened again, and lasts until the process ends (the
// library stays loaded from then on). Settings, read at power-up:
//   QX_SIM_SETUP        control commands run first, separated by ';'
//                       ("model 1; orient -x; accel_bias 3 -2 1")
//   QX_SIM_LISTEN       the control channel: a loopback TCP port (0: any
//                       free one); not set: no control channel
//   QX_SIM_LISTEN_FILE  where the channel's port and the process id go once
//                       it listens ("{pid}" in the name: the process id)
//
// Threads: the board's thread makes the scheduled writes; the control
// thread answers the control channel; the host's threads write commands and
// the link's reader takes what the board wrote. All of them reach the board
// under one lock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simboard/boardsim.h"
#include "bridge/serial.h"
#include "bridge/serial_device.h"
#include "simboard/simnet.h"
#include "common/qxerror.h"
#include "common/qxos.h"
#include "common/qxreports.h"
#include "common/qxtrace.h"

namespace {
// What the line holds that the host has not read yet; past it the board's
// writes are lost, as on a real line whose host does not read.
constexpr size_t kLineCap = 64 * 1024;
// A control client whose line grows past this sends no control commands.
constexpr size_t kControlLineCap = 64 * 1024;
// Answers a control client has not read, at most; past it the client is cut off.
constexpr size_t kControlOutCap = 64 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

class SimBoard;

// The board's end of the in-process line. Called with the board's lock held.
class HostLine : public BoardSim::Line {
 public:
  explicit HostLine(SimBoard& b) : b_(b) {}
  void write(const std::string& bytes, const std::string& what) override;
  void hangUp() override;
  bool restore() override;

 private:
  SimBoard& b_;
};

class SimBoard {
 public:
  SimBoard() {
    sim.attachLine(std::make_unique<HostLine>(*this));
    const std::string setup = env("QX_SIM_SETUP");
    size_t from = 0;
    while (from <= setup.size() && error.empty()) {
      size_t to = setup.find(';', from);
      if (to == std::string::npos) to = setup.size();
      const std::string cmd = trim(setup.substr(from, to - from));
      from = to + 1;
      if (cmd.empty()) continue;
      const std::string answer = sim.control(cmd);
      if (answer.rfind("ok", 0) != 0) error = "QX_SIM_SETUP: '" + cmd + "' is refused: " + answer;
    }
    const std::string listen = env("QX_SIM_LISTEN");
    if (error.empty() && !listen.empty()) {
      char* end = nullptr;
      const long port = std::strtol(listen.c_str(), &end, 10);
      std::string why;
      int bound = 0;
      if (*end || end == listen.c_str() || port < 0 || port > 65535)
        error = "QX_SIM_LISTEN: '" + listen + "' is not a port number (0 to 65535)";
      else if ((listener_ = qxsimnet::listenLoopback(static_cast<int>(port), &bound, &why)) == qxsimnet::kNoSocket)
        error = "QX_SIM_LISTEN: cannot listen on 127.0.0.1:" + listen + " (" + why + ")";
      else
        error = writeListenFile(bound);
      if (listener_ != qxsimnet::kNoSocket && error.empty()) control_ = std::thread([this] { serveControl(); });
    }
    board_ = std::thread([this] { run(); });
    qx::pinLibrary();
  }

  // The board's writes that the host has not read, and whether a reader
  // should look: set with data or a hang-up, reset by the reader.
  std::string rx;
  qx::Event rxReady;
  bool open = false;
  bool hungUp = false;
  uint64_t lostBytes = 0;  // since the line was last full
  // Why the board did not come up, or "".
  std::string error;
  BoardSim sim;
  std::mutex m;

  // Something changed for the board (a byte, a control command).
  void poke() { wake_.notify_one(); }

 private:
  // Writes the port file, if one is asked for; "" or why it was not
  // written. Only a regular file is replaced: a device, FIFO, folder or
  // socket at the path is left alone. A file that names this process is
  // another copy of the library's in it, whose port it keeps.
  std::string writeListenFile(int port) {
    std::string path = env("QX_SIM_LISTEN_FILE");
    if (path.empty()) return "";
    const std::string pid = std::to_string(qx::processId());
    for (size_t at; (at = path.find("{pid}")) != std::string::npos;) path.replace(at, 5, pid);
    const std::string refused = "QX_SIM_LISTEN_FILE: '" + path + "' ";
    // Written whole under another name first, so a reader never sees half of it.
    const std::string tmp = path + ".tmp";
    for (const std::string& p : {path, tmp}) {
      std::error_code ec;
      const std::filesystem::file_status st = std::filesystem::status(p, ec);
      if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        return "QX_SIM_LISTEN_FILE: '" + p + "' is not a regular file, and is left as it is";
    }
    if (std::FILE* old = std::fopen(path.c_str(), "r")) {
      int oldPort = 0;
      char oldPid[32] = "";
      const bool ours = std::fscanf(old, "%d %31s", &oldPort, oldPid) == 2 && pid == oldPid;
      std::fclose(old);
      if (ours) return refused + "is written by another copy of the library in this process (port " +
                       std::to_string(oldPort) + ")";
    }
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return refused + "cannot be written";
    const bool ok = std::fprintf(f, "%d %s\n", port, pid.c_str()) > 0;
    if (std::fclose(f) != 0 || !ok) return refused + "cannot be written";
    std::remove(path.c_str());  // Windows renames onto no existing file
    return std::rename(tmp.c_str(), path.c_str()) == 0 ? "" : refused + "cannot be written";
  }

  // The board's own clock: the writes it has scheduled, when they are due.
  void run() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      sim.flushDue();
      const int wait = sim.nextTimeoutMs();
      if (wait < 0) wake_.wait(lock);
      else wake_.wait_for(lock, std::chrono::milliseconds(wait));
    }
  }

  // The control channel: one command a line, one answer a line, as qxsim's
  // control port. Clients are served in turn, and no send waits: answers
  // that a client does not read wait for it, up to kControlOutCap bytes, and
  // a client that lets more pile up is cut off, so that it holds up nobody.
  void serveControl() {
    struct Client {
      qxsimnet::Socket s;
      std::string in, out;
    };
    std::vector<Client> clients;
    std::vector<qxsimnet::Socket> socks;
    std::vector<bool> wantWrite, readable, writable;
    for (;;) {
      socks.assign(1, listener_);
      wantWrite.assign(1, false);
      for (const Client& c : clients) {
        socks.push_back(c.s);
        wantWrite.push_back(!c.out.empty());
      }
      if (!qxsimnet::waitReady(socks, wantWrite, &readable, &writable)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not a spin, should the wait fail
        continue;
      }
      std::vector<Client> keep;
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        bool gone = false;
        if (readable[i + 1]) {
          char buf[4096];
          const long n = qxsimnet::receive(c.s, buf, sizeof buf);
          if (n <= 0) {
            gone = true;
          } else {
            c.in.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = c.in.find('\n')) != std::string::npos) {
              std::string line = c.in.substr(0, nl);
              c.in.erase(0, nl + 1);
              if (!line.empty() && line.back() == '\r') line.pop_back();
              {
                std::lock_guard<std::mutex> g(m);
                c.out += sim.control(line) + "\n";
              }
              poke();
            }
            gone = c.in.size() > kControlLineCap;
          }
        }
        if (!gone && !c.out.empty()) {
          const long sent = qxsimnet::sendSome(c.s, c.out.data(), c.out.size());
          if (sent > 0) c.out.erase(0, static_cast<size_t>(sent));
          gone = sent < 0 || c.out.size() > kControlOutCap;
        }
        if (gone) qxsimnet::close(c.s);
        else keep.push_back(std::move(c));
      }
      clients.swap(keep);
      // 63 clients at most, the most one wait can watch on Windows.
      if (readable[0]) {
        const qxsimnet::Socket c = qxsimnet::accept(listener_);
        if (c != qxsimnet::kNoSocket && clients.size() < 63) clients.push_back(Client{c, "", ""});
        else if (c != qxsimnet::kNoSocket) qxsimnet::close(c);
      }
    }
  }

  qxsimnet::Socket listener_ = qxsimnet::kNoSocket;
  std::condition_variable wake_;
  std::thread board_, control_;
};

void HostLine::write(const std::string& bytes, const std::string& what) {
  (void)what;
  if (!b_.open || b_.hungUp) return;  // nobody on the line
  if (b_.rx.size() + bytes.size() > kLineCap) {
    if (b_.lostBytes == 0) qxtrace::note("the host does not read: the line is full, so what the board writes is lost");
    b_.lostBytes += bytes.size();
    return;
  }
  if (b_.lostBytes > 0) {
    qxtrace::note("the line takes bytes again; %llu bytes from the board were lost",
                  static_cast<unsigned long long>(b_.lostBytes));
    b_.lostBytes = 0;
  }
  b_.rx += bytes;
  b_.rxReady.set();
}

void HostLine::hangUp() {
  b_.hungUp = true;
  b_.rx.clear();
  if (b_.rxReady.valid()) b_.rxReady.set();
}

bool HostLine::restore() {
  b_.hungUp = false;
  return true;
}

// Made as the library loads, never freed: the board's threads use it until
// the process ends.
SimBoard& board() {
  static SimBoard* b = new SimBoard;
  return *b;
}

struct PowerUp {
  PowerUp() { board(); }
} g_powerUp;

std::atomic<bool> g_open{false};
}  // namespace

namespace qxcom {

bool openDevice(uint32_t n) {
  (void)n;  // every port is the simulated board
  SimBoard& b = board();
  std::lock_guard<std::mutex> g(b.m);
  if (!b.error.empty()) {
    qx::report(qxmsg::kOpenSimulatedNotUp, b.error.c_str());
    return false;
  }
  if (b.hungUp) {
    // Hung up by the control channel: no line until it is restored. Said to
    // be the simulated board all the same, as every Init is.
    qx::report(qxmsg::kOpenSimulated);
    qx::setLastError(qx::noPortError());
    qx::reportSystemError(qxmsg::kOpenCreateFile);
    return false;
  }
  if (!b.rxReady.valid()) {
    b.rxReady = qx::Event::create(true, false);
    if (!b.rxReady.valid()) {
      qx::reportSystemError(qxmsg::kOpenCreateFile);
      return false;
    }
  }
  b.rx.clear();
  b.rxReady.reset();
  b.open = true;
  g_open.store(true);
  qx::report(qxmsg::kOpenSimulated);
  qxtrace::note("the simulated board is in use: no serial port is opened");
  return true;
}

void closeDevice() {
  SimBoard& b = board();
  std::lock_guard<std::mutex> g(b.m);
  g_open.store(false);
  b.open = false;
  b.rx.clear();
  if (b.rxReady.valid()) b.rxReady.set();  // a reader still waiting sees the port closed
}

bool deviceOpen() { return g_open.load(); }

uint32_t closedPortError() { return qx::hungUpError(); }

bool writeByte(const unsigned char* byte) {
  SimBoard& b = board();
  {
    std::lock_guard<std::mutex> g(b.m);
    if (!b.open || b.hungUp) {
      qx::setLastError(qx::hungUpError());
      qx::reportSystemError(qxmsg::kTxWriteFile);
      return false;
    }
    b.sim.receive(reinterpret_cast<const char*>(byte), 1);
    b.sim.flushDue();
  }
  b.poke();
  return true;
}

}  // namespace qxcom

uint32_t QXCOM_Receive(const qx::Event& stop, const QXCOM_Receiver& receiver) {
  SimBoard& b = board();
  qx::Event ready;
  {
    std::lock_guard<std::mutex> g(b.m);
    if (!b.open || !stop.valid()) return 0;
    ready = b.rxReady;
  }
  const qx::Event* waits[2] = {&stop, &ready};
  std::string bytes;
  for (;;) {
    const int r = qx::waitAny(waits, 2, qx::kInfinite);
    if (r == qx::kWaitFailed) return qx::reportSystemError(qxmsg::kReaderWaitCommEvent);
    if (r == 0 || qx::Thread::currentAbandoned()) return 0;
    bool hungUp, open;
    {
      std::lock_guard<std::mutex> g(b.m);
      bytes.clear();
      bytes.swap(b.rx);
      b.rxReady.reset();
      hungUp = b.hungUp;
      open = b.open;
    }
    if (!bytes.empty()) {
      receiver.received(receiver.context, bytes.data(), bytes.size());
      if (qx::Thread::currentAbandoned()) return 0;
    }
    if (hungUp) {
      qx::setLastError(qx::hungUpError());
      return qx::reportSystemError(qxmsg::kReaderReadFile);
    }
    if (!open || !QXCOM_IsOpen()) return 0;
  }
}
