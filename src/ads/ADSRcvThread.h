// The receive thread: reads frames and hands matching responses to the requester.
#pragma once

#include <cstdint>

struct PortContext;

constexpr uint32_t kMaxRxDataLength = 104857600;  // 100 MiB: never allocated

void ADSRcvThread(PortContext *port);
bool AdsTcpRcv(PortContext *port, void *buffer, int32_t length);
bool ADSRcv(uint8_t *&buffer, uint32_t &capacity, uint32_t size);
