// IPv4 TCP client sockets on Windows sockets 2.
#include <windows.h>

#include "Platform.h"
#include "SocketAddress.h"

namespace platform {
namespace {

SOCKET Sock(SocketHandle s) {
  return static_cast<SOCKET>(s);
}

}  // namespace

bool SocketsStartup() {
  WSADATA data;
  // Winsock needs a successful startup before any other socket call, and one WSACleanup for each
  // success.
  return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void SocketsCleanup() {
  WSACleanup();
}

SocketHandle SocketCreateTcp() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Request/response traffic: send small frames at once.
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  return static_cast<SocketHandle>(s);
}

bool SocketBind(SocketHandle s, const uint8_t address[4], uint16_t port) {
  sockaddr_in sa = internal::ToSockaddr(address, port);
  return bind(Sock(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
}

bool SocketConnect(SocketHandle s, const Ipv4Endpoint &to) {
  sockaddr_in sa = internal::ToSockaddr(to.Address, to.Port);
  return connect(Sock(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
}

namespace {

// Waits in 50 ms slices for a non-blocking connect to finish, or for *stop.
bool WaitForConnect(SOCKET s, const int32_t *stop) {
  for (;;) {
    // Checked at the top of every round, so a stop request is noticed within about 50 ms and
    // reported as WSAEINTR.
    if (__atomic_load_n(stop, __ATOMIC_SEQ_CST) != 0) {
      WSASetLastError(WSAEINTR);
      return false;
    }
    fd_set writable, failed;
    // select overwrites both sets with its result, so they are rebuilt in each round.
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    // Windows reports a failed connect through the exception set and a successful one through the
    // writable set, so both are watched.
    FD_SET(s, &failed);
    timeval slice{0, 50000};
    const int ready = select(0, nullptr, &writable, &failed, &slice);
    if (ready == 0) continue;
    if (ready == SOCKET_ERROR) return false;
    // Goes back to the check at the top, so a stop request wins even over a connect that has just
    // finished.
    if (__atomic_load_n(stop, __ATOMIC_SEQ_CST) != 0) continue;
    if (FD_ISSET(s, &failed)) {
      int error = 0;
      int length = sizeof error;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length);
      // A failed connect must not leave error 0 behind; when SO_ERROR gives none, it is reported
      // as refused.
      WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
      return false;
    }
    return true;
  }
}

}  // namespace

bool SocketConnectUnless(SocketHandle s, const Ipv4Endpoint &to, const int32_t *stop) {
  u_long on = 1;
  // Without a stop flag, or when the socket cannot be made non-blocking, this falls back to a
  // plain blocking connect that cannot be stopped early.
  if (stop == nullptr || ioctlsocket(Sock(s), FIONBIO, &on) != 0) return SocketConnect(s, to);
  sockaddr_in sa = internal::ToSockaddr(to.Address, to.Port);
  bool connected = connect(Sock(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
  // WSAEWOULDBLOCK only says that the connect is under way; any other error is final.
  if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) connected = WaitForConnect(Sock(s), stop);
  // Switching back to blocking mode may change the thread's last error, so the connect's own error
  // is saved first and put back for SocketLastError. SocketSend and SocketRecv then work on a
  // blocking socket again.
  const int error = WSAGetLastError();
  u_long off = 0;
  ioctlsocket(Sock(s), FIONBIO, &off);
  WSASetLastError(error);
  return connected;
}

int SocketSend(SocketHandle s, const void *data, int length) {
  int sent = send(Sock(s), static_cast<const char *>(data), length, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

int SocketRecv(SocketHandle s, void *buffer, int length) {
  int received = recv(Sock(s), static_cast<char *>(buffer), length, 0);
  // 0 passes through unchanged: for a non-zero length it means the peer closed its side in an
  // orderly way.
  return received == SOCKET_ERROR ? -1 : received;
}

void SocketShutdownBoth(SocketHandle s) {
  if (s == kNoSocket) return;
  shutdown(Sock(s), SD_BOTH);
  // shutdown alone does not end a receive that another thread is blocked in;
  // cancelling the socket's pending I/O does (the receive then fails).
  CancelIoEx(reinterpret_cast<HANDLE>(Sock(s)), nullptr);
}

void SocketClose(SocketHandle s) {
  if (s != kNoSocket) closesocket(Sock(s));
}

bool SocketLocalEndpoint(SocketHandle s, Ipv4Endpoint *local) {
  sockaddr_in sa;
  int length = sizeof sa;
  if (getsockname(Sock(s), reinterpret_cast<sockaddr *>(&sa), &length) != 0) return false;
  return internal::FromSockaddr(sa, local);
}

int SocketLastError() {
  return WSAGetLastError();
}

}  // namespace platform
