// IPv4 socket addresses, and host name (or dotted text) resolution to the
// first IPv4 address of the resolver's answer. Same calls on both platforms.
#include "SocketAddress.h"

#include <cstring>

namespace platform {
namespace internal {

sockaddr_in ToSockaddr(const uint8_t address[4], uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, address, 4);
  return sa;
}

bool FromSockaddr(const sockaddr_in &sa, Ipv4Endpoint *endpoint) {
  if (sa.sin_family != AF_INET) return false;
  std::memcpy(endpoint->Address, &sa.sin_addr.s_addr, 4);
  endpoint->Port = ntohs(sa.sin_port);
  return true;
}

}  // namespace internal

bool ResolveHostIpv4(const char *name, uint8_t address[4]) {
  if (name == nullptr || *name == '\0') return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *answer = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
  bool found = false;
  for (addrinfo *a = answer; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    std::memcpy(address, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr, 4);
    found = true;
  }
  freeaddrinfo(answer);
  return found;
}

}  // namespace platform
