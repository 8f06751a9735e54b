// Opening a unit (command 3).
#pragma once

#include "HostAbi.h"

void OpenUnit(DCB *dcb);
