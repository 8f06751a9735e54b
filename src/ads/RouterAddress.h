// The router key's text: one address or a comma-separated list, each address a
// host name or dotted decimal IPv4 address, optionally a colon and a TCP port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform.h"

constexpr uint16_t kDefaultRouterPort = 48898;

// Resolves one address: blanks around it and around the colon are ignored; a
// dotted IPv4 address is four decimal numbers 0-255 (leading zeros stay
// decimal: 010.000.001.005 is 10.0.1.5), any other host part is looked up as a
// host name (first IPv4 address of the answer); the TCP port is decimal digits
// 1-65535, `defaultPort` when no colon follows the host. True when `endpoint`
// was filled; otherwise it is untouched and *why (when given) says why.
bool ResolveAddress(const char *text, platform::Ipv4Endpoint *endpoint, uint16_t defaultPort,
                    const char **why = nullptr);
// The same rules without a name lookup: true when the text is an address that
// ResolveAddress would try (a host name is taken as it is written).
bool CheckRouterAddress(const char *text, const char **why);
// The entries of a router address text, tried in order: one address, or
// several separated by commas, each without the blanks around it (empty
// entries are dropped). A text without a comma is its one entry, unchanged.
std::vector<std::string> RouterAddresses(const char *text);
