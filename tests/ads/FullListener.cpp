/*
 * Listens on loopback without ever accepting and takes the one queue place with its own
 * connection, holding both sockets until destruction so the queue stays full.
 */
#include "FullListener.h"

#ifdef _WIN32
#include <winsock2.h>
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#define closesocket close
#endif

#include "Platform.h"

namespace adstest {

FullListener::FullListener() {
  const auto s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  listener_ = static_cast<intptr_t>(s);
  // The port stays zero, so the system picks a free one, which getsockname reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  // A backlog of 0 leaves room for one waiting connection; the filler takes it.
  if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 0) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
    return;
  }
  const uint16_t port = ntohs(sa.sin_port);
  filler_ = platform::SocketCreateTcp();
  // Set last, so any earlier failure leaves Port() at 0.
  if (platform::SocketConnect(filler_, platform::Ipv4Endpoint{{127, 0, 0, 1}, port})) port_ = port;
}

FullListener::~FullListener() {
  platform::SocketClose(filler_);
  // The decltype yields the platform's own socket type: SOCKET on Windows, int elsewhere.
  if (listener_ != -1) closesocket(static_cast<decltype(socket(0, 0, 0))>(listener_));
}

}  // namespace adstest
