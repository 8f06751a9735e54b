// Closing a port (command 12) and the three cancels (commands 7, 10, 11).
#pragma once

#include "HostAbi.h"

void CloseChannel(DCB *dcb);
void CancelPortRequests(DCB *dcb);
void CancelUnitRequests(DCB *dcb);
void CancelDcb(DCB *dcb);
