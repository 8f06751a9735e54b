// The work cycle: one unit's queued reads and writes become ADS exchanges.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;
struct UnitContext;
struct CADSSymbol;

void DoSomeWork(PortContext *port, UnitContext *unit, int firstPass);
bool CopyWriteData(PortContext *port, UnitContext *unit, DCB *dcb, CADSSymbol *item, uint8_t *buffer);
