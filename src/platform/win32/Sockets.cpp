// IPv4 TCP client sockets on Windows sockets 2.
#include <windows.h>

#include "Platform.h"
#include "PlatformInternal.h"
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

bool SetBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// A connect that has ended: the socket blocks again (the error of the
// connect is kept).
ConnectState Ended(SOCKET s, bool connected) {
  const int error = WSAGetLastError();
  SetBlocking(s, true);
  WSASetLastError(error);
  return connected ? ConnectState::Connected : ConnectState::Failed;
}

}  // namespace

ConnectState SocketConnectStart(SocketHandle s, const Ipv4Endpoint &to) {
  if (!SetBlocking(Sock(s), false)) {
    return SocketConnect(s, to) ? ConnectState::Connected : ConnectState::Failed;
  }
  sockaddr_in sa = internal::ToSockaddr(to.Address, to.Port);
  if (connect(Sock(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return Ended(Sock(s), true);
  if (WSAGetLastError() == WSAEWOULDBLOCK) return ConnectState::Pending;
  return Ended(Sock(s), false);
}

ConnectState SocketConnectWait(SocketHandle s, uint32_t milliseconds) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Sock(s), &writable);
  FD_SET(Sock(s), &failed);
  timeval wait{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000};
  const int ready = select(0, nullptr, &writable, &failed, &wait);
  if (ready == 0) return ConnectState::Pending;
  if (ready == SOCKET_ERROR) return Ended(Sock(s), false);
  if (FD_ISSET(Sock(s), &failed)) {
    int error = 0;
    int length = sizeof error;
    getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length);
    WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
    return Ended(Sock(s), false);
  }
  return Ended(Sock(s), true);
}

namespace internal {

void ConnectInterrupted(SocketHandle s) {
  WSASetLastError(WSAEINTR);
  Ended(Sock(s), false);
}

}  // namespace internal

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
