// The work cycle: one unit's queued reads and writes become ADS exchanges.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;
struct UnitContext;
struct CADSSymbol;

// One cycle of the unit; true when it handed requests back (answered or refused).
bool DoSomeWork(PortContext *port, UnitContext *unit, int firstPass);
bool CopyWriteData(PortContext *port, UnitContext *unit, DCB *dcb, CADSSymbol *item, uint8_t *buffer);
