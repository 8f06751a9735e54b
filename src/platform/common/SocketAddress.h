// The socket headers of the platform and the IPv4 address conversions both
// socket implementations use.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "Platform.h"

namespace platform {
namespace internal {

sockaddr_in ToSockaddr(const uint8_t address[4], uint16_t port);
// False when the address is not IPv4.
bool FromSockaddr(const sockaddr_in &sa, Ipv4Endpoint *endpoint);

}  // namespace internal
}  // namespace platform
