// The connection thread: connects to the router, runs the work loop, reconnects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform.h"
#include "RouterAddress.h"

struct PortContext;

void ADSThread(PortContext *port);
// Starts ADSThread for an open port; false when the thread could not be started.
bool StartADSThread(PortContext *port);
