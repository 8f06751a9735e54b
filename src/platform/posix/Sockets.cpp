// IPv4 TCP client sockets on POSIX. Errors are kept per thread in the Windows
// sockets numbering, so the driver's texts read the same on both platforms.
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "Platform.h"
#include "PlatformInternal.h"
#include "SocketAddress.h"

namespace platform {
namespace {

thread_local int t_lastError = 0;

// errno to the Windows sockets number of the same condition. Conditions
// without a listed counterpart report 10000 + errno.
int ToWindowsSocketError(int error) {
  switch (error) {
    case EINTR:
      return 10004;
    case EBADF:
      return 10038;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
    case EWOULDBLOCK:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return kErrConnAborted;
    case ECONNRESET:
      return 10054;
    case EPIPE:
      return 10054;  // writing to a connection the peer reset
    case ENOBUFS:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return kErrTimedOut;
    case ECONNREFUSED:
      return kErrConnRefused;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    default:
      return 10000 + error;
  }
}

void NoteError() {
  t_lastError = ToWindowsSocketError(errno);
}
void NoteError(int error) {
  t_lastError = ToWindowsSocketError(error);
}

int Fd(SocketHandle s) {
  return static_cast<int>(s);
}

// The outcome of a connect that poll reported finished, from SO_ERROR.
bool ConnectOutcome(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    NoteError();
    return false;
  }
  if (error != 0) {
    NoteError(error);
    return false;
  }
  return true;
}

// A connect interrupted by a signal goes on in the background: wait for it.
bool FinishInterruptedConnect(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      NoteError();
      return false;
    }
    return ConnectOutcome(fd);
  }
}

}  // namespace

bool SocketsStartup() {
  return true;
}
void SocketsCleanup() {}

SocketHandle SocketCreateTcp() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    NoteError();
    return kNoSocket;
  }
  // Request/response traffic: send small frames at once.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SocketBind(SocketHandle s, const uint8_t address[4], uint16_t port) {
  sockaddr_in sa = internal::ToSockaddr(address, port);
  if (bind(Fd(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
    NoteError();
    return false;
  }
  return true;
}

bool SocketConnect(SocketHandle s, const Ipv4Endpoint &to) {
  sockaddr_in sa = internal::ToSockaddr(to.Address, to.Port);
  if (connect(Fd(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return true;
  if (errno == EINTR) return FinishInterruptedConnect(Fd(s));
  NoteError();
  return false;
}

namespace {

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// A connect that has ended: the socket blocks again (the error of the
// connect is kept).
ConnectState Ended(int fd, bool connected) {
  const int error = t_lastError;
  SetBlocking(fd, true);
  t_lastError = error;
  return connected ? ConnectState::Connected : ConnectState::Failed;
}

}  // namespace

ConnectState SocketConnectStart(SocketHandle s, const Ipv4Endpoint &to) {
  const int fd = Fd(s);
  if (!SetBlocking(fd, false)) return SocketConnect(s, to) ? ConnectState::Connected : ConnectState::Failed;
  sockaddr_in sa = internal::ToSockaddr(to.Address, to.Port);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return Ended(fd, true);
  if (errno == EINPROGRESS || errno == EINTR) return ConnectState::Pending;
  NoteError();
  return Ended(fd, false);
}

ConnectState SocketConnectWait(SocketHandle s, uint32_t milliseconds) {
  const int fd = Fd(s);
  pollfd p{fd, POLLOUT, 0};
  const int ready = poll(&p, 1, static_cast<int>(milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : milliseconds));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return ConnectState::Pending;
  if (ready < 0) {
    NoteError();
    return Ended(fd, false);
  }
  return Ended(fd, ConnectOutcome(fd));
}

namespace internal {

void ConnectInterrupted(SocketHandle s) {
  NoteError(EINTR);
  Ended(Fd(s), false);
}

}  // namespace internal

int SocketSend(SocketHandle s, const void *data, int length) {
  if (length < 0) {
    NoteError(EINVAL);
    return -1;
  }
  for (;;) {
    // MSG_NOSIGNAL: a closed peer is an error return, never SIGPIPE.
    ssize_t sent = send(Fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    NoteError();
    return -1;
  }
}

int SocketRecv(SocketHandle s, void *buffer, int length) {
  if (length < 0) {
    NoteError(EINVAL);
    return -1;
  }
  for (;;) {
    ssize_t received = recv(Fd(s), buffer, static_cast<size_t>(length), 0);
    if (received >= 0) return static_cast<int>(received);
    if (errno == EINTR) continue;
    NoteError();
    return -1;
  }
}

void SocketShutdownBoth(SocketHandle s) {
  if (s == kNoSocket) return;
  // Wakes a thread blocked in recv on this socket; it then sees 0.
  if (shutdown(Fd(s), SHUT_RDWR) != 0) NoteError();
}

void SocketClose(SocketHandle s) {
  if (s == kNoSocket) return;
  if (close(Fd(s)) != 0) NoteError();
}

bool SocketLocalEndpoint(SocketHandle s, Ipv4Endpoint *local) {
  sockaddr_in sa;
  socklen_t length = sizeof sa;
  if (getsockname(Fd(s), reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
    NoteError();
    return false;
  }
  if (!internal::FromSockaddr(sa, local)) {
    NoteError(EAFNOSUPPORT);
    return false;
  }
  return true;
}

int SocketLastError() {
  return t_lastError;
}

}  // namespace platform
