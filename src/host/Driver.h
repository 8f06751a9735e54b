// The driver's export, its dispatcher and the completion step.
#pragma once

#include "Dcb.h"

extern "C" void ORV_CDECL Driver(DCB *dcb);

// The dispatcher's first step for a request: clears DriverError, HostStatus and
// HostStatus2 (a write keeps them when KeepWriteResult is 1) and sets Busy.
void AcceptDcb(DCB *dcb);

// The completion step: maps DriverError to HostStatus, converts RequestTime to
// the elapsed milliseconds, clears Busy and calls the host's completion function.
int32_t CompleteDCB(DCB *dcb);

// The static driver information record handed over by command 16.
extern DriverInfoRecord DriverInfo;

// Driver name "ORVANTE", as held in DriverInfo.
const char *DriverName();
