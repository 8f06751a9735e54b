// Completing the items of an exchange and copying read data back into DCBs.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;
struct UnitContext;
struct CADSSymbol;

void CompleteItem(PortContext *port, UnitContext *unit, int index, const uint8_t *data, int command,
                  int32_t result);
bool CopyReadData(PortContext *port, UnitContext *unit, DCB *dcb, CADSSymbol *item, const uint8_t *data);

// The trace line of an answer: level 256 "<operation> DoReply -> ..." for success,
// level 257 with the reason for a failure.
void TraceDoReply(PortContext *port, const char *operation, const DCB *dcb, int32_t error,
                  const char *reason);
// Answers the DCBs a walk noted for answering (DetachForAnswer), each traced as
// an answer of `operation`; true when at least one was handed back.
bool AnswerDetached(PortContext *port, const char *operation);
