// The port's periodic host timer: answers the control queues and keeps the rates.
#pragma once

#include <cstdint>

#include "HostAbi.h"

extern "C" void ORV_CDECL RequestTimer(int32_t portIndex);

// Timer handler calls under way for a port index. CloseChannel waits for 0 before
// it destroys the port's lock and again after emptying its PortTable entry: the
// host's timer release does not wait for a handler that is already running.
int32_t RequestTimerCallsInFlight(int32_t portIndex);
void WaitForRequestTimerIdle(int32_t portIndex);
