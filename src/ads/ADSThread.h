// The connection thread: connects to the router, runs the work loop, reconnects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform.h"

struct PortContext;

constexpr uint16_t kDefaultRouterPort = 48898;

void ADSThread(PortContext *port);
// Starts ADSThread for an open port; false when the thread could not be started.
bool StartADSThread(PortContext *port);
bool ResolveAddress(const char *text, platform::Ipv4Endpoint *endpoint, uint16_t defaultPort);
// The entries of a router address text, tried in order: one address, or
// several separated by commas, each without the blanks around it (empty
// entries are dropped). A text without a comma is its one entry, unchanged.
std::vector<std::string> RouterAddresses(const char *text);
