// Placeholder definitions until closing and cancelling land.
#include "CloseChannel.h"

void CloseChannel(DCB *) {}
void CancelPortRequests(DCB *) {}
void CancelUnitRequests(DCB *) {}
void CancelDcb(DCB *) {}
