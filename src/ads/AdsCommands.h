// The four ADS commands: Read Device Info, Read, Write, Read/Write (sum read).
#pragma once

#include <cstdint>

struct PortContext;
struct UnitContext;

constexpr uint32_t kSumReadIndexGroup = 0xF080;  // 61568

bool GetAdsDeviceInfo(PortContext *port, UnitContext *unit);
int32_t AdsSyncReadRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup, uint32_t indexOffset,
                           uint32_t length, void *destination);
int32_t AdsSyncWriteRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup, uint32_t indexOffset,
                            uint32_t length, const void *data);
int32_t AdsSyncReadWriteRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup,
                                uint32_t indexOffset, uint32_t readLength, void *readDestination,
                                uint32_t writeLength, const void *writeData);
