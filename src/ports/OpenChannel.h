// Opening a port (command 1).
#pragma once

#include "HostAbi.h"

void OpenChannel(DCB *dcb);

// The process-wide flag: the local-address check has failed once (tests reset it).
extern bool LocalAddressCheckFailed;
