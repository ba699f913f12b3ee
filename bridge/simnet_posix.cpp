/*
 * Gives the simulated board's control channel its loopback TCP sockets on POSIX, along with the
 * process id, two error codes and the library pin. A listener comes from listenLoopback;
 * waitReadable then tells the serving thread which sockets to accept from or receive on. The
 * sockets block, and the caller owns them until it hands them to close.
 */
#include "bridge/simnet.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qxsimnet {

Socket listenLoopback(int port, int* bound, std::string* why) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::strerror(errno);
    return kNoSocket;
  }
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    *why = std::strerror(errno);
    ::close(s);
    return kNoSocket;
  }
  // With port 0 the system chooses the number during bind, so it is read back from the socket
  // here.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return s;
}

Socket accept(Socket listener) {
  const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? kNoSocket : c;
}

bool waitReadable(const std::vector<Socket>& sockets, std::vector<bool>* ready) {
  std::vector<pollfd> fds;
  for (Socket s : sockets) fds.push_back({static_cast<int>(s), POLLIN, 0});
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r >= 0) break;
    if (errno != EINTR) return false;
  }
  ready->assign(sockets.size(), false);
  // Hang-ups and errors count as ready too, not just POLLIN: the following receive then returns 0
  // or less and the client is dropped. Otherwise poll would keep returning at once for a dead
  // socket.
  for (size_t i = 0; i < fds.size(); ++i) (*ready)[i] = fds[i].revents != 0;
  return true;
}

long receive(Socket s, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool sendAll(Socket s, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // Without MSG_NOSIGNAL, a client that has gone away could end the whole host process with
    // SIGPIPE; with it, send fails and the caller gets false.
    const ssize_t n = ::send(static_cast<int>(s), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void close(Socket s) { ::close(static_cast<int>(s)); }

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }
uint32_t hungUpError() { return EIO; }
uint32_t noPortError() { return ENOENT; }

// Looks up the file this function was loaded from and opens it again: RTLD_NOLOAD loads no second
// copy, and RTLD_NODELETE keeps the code mapped whatever dlclose calls follow.
void pinLibrary() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&pinLibrary), &info) && info.dli_fname)
    (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace qxsimnet
