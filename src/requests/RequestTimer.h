// The port's periodic host timer: answers the control queues and keeps the rates.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;

extern "C" void ORV_CDECL RequestTimer(int32_t portIndex);

// Called under PortLock when a request was queued on a ControlQueue: a timer
// that was armed for its long idle period (every ControlQueue was empty) is
// armed again at the short period, so the request is answered as soon as
// before. Arming replaces the timer's due time.
void WakeRequestTimer(PortContext *port);
