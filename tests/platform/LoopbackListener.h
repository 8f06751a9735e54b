// A TCP listener on 127.0.0.1 for the socket tests: the platform layer itself
// has only the client side, so the server side is written on the OS directly.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>

#include "Platform.h"

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa = Loopback(0);
    socklen_type length = sizeof sa;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        listen(listener_, backlog) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &length) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~LoopbackListener() {
    CloseAccepted();
    CloseListener();
  }
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  uint16_t Port() const { return port_; }
  platform::Ipv4Endpoint Endpoint() const { return platform::Ipv4Endpoint{{127, 0, 0, 1}, port_}; }

  // Accepts one connection (blocking); false when none could be accepted.
  // *peerPort receives the client's port.
  bool Accept(uint16_t *peerPort = nullptr) {
    sockaddr_in sa;
    socklen_type length = sizeof sa;
    accepted_ = accept(listener_, reinterpret_cast<sockaddr *>(&sa), &length);
    if (accepted_ == kInvalid) return false;
    if (peerPort != nullptr) *peerPort = ntohs(sa.sin_port);
    return true;
  }
  // Sends all bytes on the accepted connection.
  bool Send(const void *data, int length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
      int sent = static_cast<int>(send(accepted_, p, length, 0));
      if (sent <= 0) return false;
      p += sent;
      length -= sent;
    }
    return true;
  }
  // Receives exactly `length` bytes from the accepted connection.
  bool ReceiveAll(void *buffer, int length) {
    char *p = static_cast<char *>(buffer);
    while (length > 0) {
      int received = static_cast<int>(recv(accepted_, p, length, 0));
      if (received <= 0) return false;
      p += received;
      length -= received;
    }
    return true;
  }
  void CloseAccepted() { CloseOne(accepted_); }
  void CloseListener() { CloseOne(listener_); }

 private:
#ifdef _WIN32
  using native_type = SOCKET;
  using socklen_type = int;
  static constexpr native_type kInvalid = INVALID_SOCKET;
  static void CloseOne(native_type &s) {
    if (s != kInvalid) closesocket(s);
    s = kInvalid;
  }
#else
  using native_type = int;
  using socklen_type = socklen_t;
  static constexpr native_type kInvalid = -1;
  static void CloseOne(native_type &s) {
    if (s != kInvalid) close(s);
    s = kInvalid;
  }
#endif
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }

  native_type listener_ = kInvalid;
  native_type accepted_ = kInvalid;
  uint16_t port_ = 0;
};
