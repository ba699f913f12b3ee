// The simulated board's platform pieces (simnet_win32.cpp, simnet_linux.cpp):
// the loopback socket of the board's control channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxsimnet {
using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Listens on 127.0.0.1:port (0: any free port); *bound gets the port.
// kNoSocket with *why set when it cannot.
Socket listenLoopback(int port, int* bound, std::string* why);
// A waiting client, or kNoSocket; its socket never blocks a send.
Socket accept(Socket listener);
// Waits until any of the sockets can be read, or written where wantWrite[i]
// is set; readable[i] and writable[i] say which. False when the wait failed.
bool waitReady(const std::vector<Socket>& sockets, const std::vector<bool>& wantWrite, std::vector<bool>* readable,
               std::vector<bool>* writable);
// >0 bytes read, 0 the other end closed, <0 failed.
long receive(Socket s, char* buf, size_t size);
// Sends what the socket takes now, without waiting: the bytes sent (0 when
// it takes none now), or <0 when the connection failed.
long sendSome(Socket s, const char* bytes, size_t size);
void close(Socket s);
}  // namespace qxsimnet
