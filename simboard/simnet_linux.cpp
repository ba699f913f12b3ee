/*
 * Wraps POSIX TCP sockets so that one thread can serve a listener and its clients. listenLoopback
 * makes the listener, waitReady blocks until some socket has work, and accept, receive or sendSome
 * then acts on those it marked. No state is kept between calls, so the caller holds each
 * descriptor until it gives it to close.
 */
#include "simboard/simnet.h"

#include <arpa/inet.h>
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
  // With port 0 the kernel picks the number at bind, so it is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return s;
}

Socket accept(Socket listener) {
  const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return c < 0 ? kNoSocket : c;
}

bool waitReady(const std::vector<Socket>& sockets, const std::vector<bool>& wantWrite, std::vector<bool>* readable,
               std::vector<bool>* writable) {
  std::vector<pollfd> fds;
  // fds[i] stands for sockets[i]; entries missing from a shorter wantWrite count as false.
  for (size_t i = 0; i < sockets.size(); ++i)
    fds.push_back({static_cast<int>(sockets[i]),
                   static_cast<short>(i < wantWrite.size() && wantWrite[i] ? POLLIN | POLLOUT : POLLIN), 0});
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r >= 0) break;
    // A signal can interrupt poll with no socket ready, so the wait starts again.
    if (errno != EINTR) return false;
  }
  readable->assign(sockets.size(), false);
  writable->assign(sockets.size(), false);
  // Hang-ups and errors count as readable, so the caller's receive meets them.
  for (size_t i = 0; i < fds.size(); ++i) {
    (*readable)[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    (*writable)[i] = (fds[i].revents & POLLOUT) != 0;
  }
  return true;
}

long receive(Socket s, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long sendSome(Socket s, const char* bytes, size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n = ::send(static_cast<int>(s), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void close(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace qxsimnet
