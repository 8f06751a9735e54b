// The per-unit request queues: AppendDCB accepts and queues, DoReply hands back.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;

constexpr int32_t DeviceVersionType = 0x10000000;
constexpr int32_t DeviceNameType = 0x11000000;

void AppendDCB(DCB *dcb);
int32_t DoReply(PortContext *port, DCB *dcb, int32_t error);
