// Closing a port (command 12) and the three cancels (commands 7, 10, 11).
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;
class PortHold;

// `hold` is the request's reference to its port; the close gives it up.
void CloseChannel(DCB *dcb, PortHold &hold);
void CancelPortRequests(PortContext *port, DCB *dcb);
void CancelUnitRequests(PortContext *port, DCB *dcb);
void CancelDcb(PortContext *port, DCB *dcb);

// The end of a close, run by whoever gives up the port's last reference:
// cancels what is left, destroys the lock, frees the arrays, empties the entry.
void FinishPortClose(int32_t portIndex, PortContext *port);
// Closes every open port (module unload); waits at most `timeoutMs` for each
// (0: no limit). False when a port's threads did not end in time; its lock
// and arrays are then left in place.
bool CloseAllPorts(uint32_t timeoutMs);
// Frees the arrays an open created (batch and answers).
void FreePortArrays(PortContext *port);
// Releases the port's request timer with the host, if it has one.
void ReleaseTimer(PortContext *port);
