/*
 * Does the same socket work through Winsock, with select for the wait. listenLoopback comes first,
 * since it is what starts Winsock for the process; the other calls rely on that and work on the
 * sockets it and accept return. Client sockets are switched to non-blocking in accept, and
 * sendSome depends on that mode.
 */
#include "simboard/simnet.h"

#include <winsock2.h>
#include <windows.h>

namespace qxsimnet {

namespace {
bool startup() {
  // The static runs WSAStartup once, even with several threads calling, and keeps the result: a
  // failed start is not tried again.
  static const bool ok = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return ok;
}

std::string errorText(int code) {
  char buf[256] = "";
  // Codes without a system text give their number instead, such as "error 10048". IGNORE_INSERTS
  // leaves placeholders like %1 alone, as no arguments are passed for them.
  if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0,
                      buf, sizeof buf, nullptr))
    return "error " + std::to_string(code);
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

Socket listenLoopback(int port, int* bound, std::string* why) {
  if (!startup()) {
    *why = "the sockets do not start (WSAStartup)";
    return kNoSocket;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *why = errorText(WSAGetLastError());
    return kNoSocket;
  }
  // The port is this process's alone while it listens.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  // A child process that inherited this handle could keep the port in use after the listener is
  // closed here.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  // The error text is taken before closesocket, which may change the last error.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    *why = errorText(WSAGetLastError());
    ::closesocket(s);
    return kNoSocket;
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket accept(Socket listener) {
  const SOCKET c = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  // Winsock's send has no flag for a single non-blocking call, so the mode is set on the socket
  // itself.
  u_long nonBlocking = 1;
  ::ioctlsocket(c, FIONBIO, &nonBlocking);
  return static_cast<Socket>(c);
}

bool waitReady(const std::vector<Socket>& sockets, const std::vector<bool>& wantWrite, std::vector<bool>* readable,
               std::vector<bool>* writable) {
  // FD_SETSIZE (64) sockets at most: the listener and the clients it keeps.
  fd_set in, out;
  FD_ZERO(&in);
  FD_ZERO(&out);
  for (size_t i = 0; i < sockets.size(); ++i) {
    FD_SET(static_cast<SOCKET>(sockets[i]), &in);
    if (i < wantWrite.size() && wantWrite[i]) FD_SET(static_cast<SOCKET>(sockets[i]), &out);
  }
  // select cuts both sets down to the ready sockets, so they are rebuilt on every call and tested
  // with FD_ISSET afterwards. Winsock ignores the first argument, and the null timeout waits
  // without limit.
  if (::select(0, &in, &out, nullptr, nullptr) == SOCKET_ERROR) return false;
  readable->assign(sockets.size(), false);
  writable->assign(sockets.size(), false);
  for (size_t i = 0; i < sockets.size(); ++i) {
    (*readable)[i] = FD_ISSET(static_cast<SOCKET>(sockets[i]), &in) != 0;
    (*writable)[i] = FD_ISSET(static_cast<SOCKET>(sockets[i]), &out) != 0;
  }
  return true;
}

long receive(Socket s, char* buf, size_t size) {
  const int n = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long sendSome(Socket s, const char* bytes, size_t size) {
  const int n = ::send(static_cast<SOCKET>(s), bytes, static_cast<int>(size), 0);
  if (n != SOCKET_ERROR) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void close(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace qxsimnet
