// The work cycle: one unit's queued reads and writes become ADS exchanges.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;
struct UnitContext;
struct CADSSymbol;

// One cycle of the unit; true when it handed requests back (answered or refused).
bool DoSomeWork(PortContext *port, UnitContext *unit, int firstPass);
// The batch step of a cycle, on its own for callers that build a batch without
// an exchange (the in-memory fuzz target): fills BatchDCBs, BatchItems and
// BatchWriteData from the unit's DataQueue under PortLock and answers the
// refusals. Returns the batch command, 0 for an empty batch; *refused tells
// whether a refusal was handed back.
int32_t BuildBatch(PortContext *port, UnitContext *unit, bool *refused);
bool CopyWriteData(PortContext *port, UnitContext *unit, DCB *dcb, CADSSymbol *item, uint8_t *buffer);
