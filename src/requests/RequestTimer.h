// The port's periodic host timer: answers the control queues and keeps the rates.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;

extern "C" void ORV_CDECL RequestTimer(int32_t portIndex);
