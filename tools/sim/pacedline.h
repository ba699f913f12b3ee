// The simulator's line at a baud rate: a relay between the host's
// pseudo-terminal and the board's, which hands each byte on one byte time
// (ten bit times: start, eight data bits, stop) after the one before, in
// each direction on its own, as a serial line of that speed would.
//
// It sits in front of the board's own pty: the board makes its line at the
// link as usual, then the relay opens the board's end, makes the host's
// pty and points the link at that instead. When the board hangs up or makes
// a new line (the hangup and restore commands, a lost line), the relay
// follows: the host sees the hang-up, and a new host pty comes with the
// board's new line.
//
// Nothing here blocks; one thread waits on the relay's descriptors beside
// the board's and the control port's, with the relay's next due time.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class PacedLine {
 public:
  PacedLine() = default;
  ~PacedLine();
  PacedLine(const PacedLine&) = delete;
  PacedLine& operator=(const PacedLine&) = delete;

  // Takes over link, which points at boardDevice (the board's pty slave).
  // Returns "" or why it could not, as the end of a sentence.
  std::string start(int baud, const std::string& link, const std::string& boardDevice);
  // The host's terminal device.
  const std::string& deviceName() const { return hostName_; }

  // After anything that may have changed the board's line: boardFd is -1
  // while the board is hung up.
  void follow(int boardFd, const std::string& boardDevice);

  // The event loop's pieces: the two descriptors to wait on (added to fds),
  // the nanoseconds until the next byte is due (-1: none), and the work
  // after a wait: what either side wrote is read, due bytes handed on.
  void addPollFds(std::vector<pollfd>& fds) const;
  int64_t nextDueNs() const;
  void flushDue();

  // "pace": the rate and what the relay saw since the start or the last
  // "pace reset"; returns the answer line, or "" for any other line.
  std::string control(const std::string& line);

 private:
  // One direction: bytes read from one side, each with the time it is
  // due on the other.
  struct Lane {
    int from = -1, to = -1;
    std::deque<std::pair<int64_t, char>> queue;
    std::string ready;     // due, not yet taken by the other side
    int64_t lastDue = 0;   // the due time of the byte before
    int64_t lastOut = -1;  // when this lane last handed its queue's last byte on
    uint64_t bytes = 0;
    std::vector<int64_t> lateNs;  // each burst's last byte: how late it was handed on
    std::vector<int64_t> turnNs;  // from the other lane's last hand-over to this lane's next byte
    // A burst (bytes that follow each other while the lane is busy): when
    // its first byte came, and how many; its stretch is how much later its
    // last byte was due than had the writer kept up with the wire.
    int64_t burstStart = 0;
    uint64_t burstBytes = 0;
    std::vector<int64_t> stretchNs;
  };

  void closeHost();
  // Removes the link while it still names the host's end of the relay.
  void dropLink();
  bool openHost();
  void readInto(Lane& l, Lane& other, int64_t now);
  void deliver(Lane& l, int64_t now);
  void lost(const char* why);

  int64_t byteNs_ = 0;
  int baud_ = 0;
  std::string link_, boardName_, hostName_;
  int boardEnd_ = -1;                // the board's pty slave, opened a second time
  bool broken_ = false;              // failed on this board line: wait for a new one
  int hostMaster_ = -1, hostSlave_ = -1;  // the host's pty; the slave kept open as the board does
  Lane toBoard_, toHost_;
};
