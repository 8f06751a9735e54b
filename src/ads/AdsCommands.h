// The four ADS commands: Read Device Info, Read, Write, Read/Write (sum read
// and sum write).
#pragma once

#include <cstdint>

struct PortContext;
struct UnitContext;

constexpr uint32_t kSumReadIndexGroup = 0xF080;   // 61568
constexpr uint32_t kSumWriteIndexGroup = 0xF081;  // 61569

bool GetAdsDeviceInfo(PortContext *port, UnitContext *unit);
int32_t AdsSyncReadRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup, uint32_t indexOffset,
                           uint32_t length, void *destination);
int32_t AdsSyncWriteRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup, uint32_t indexOffset,
                            uint32_t length, const void *data);
int32_t AdsSyncReadWriteRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup,
                                uint32_t indexOffset, uint32_t readLength, void *readDestination,
                                uint32_t writeLength, const void *writeData);
// Sum write: one Read/Write on 0xF081 carrying `count` writes. writeData holds
// the count 12-byte entries (index group, index offset, length) followed by the
// data of every write in the same order; results receives one 32-bit result
// per write (4 x count bytes). Like a plain Write it is not timed.
int32_t AdsSyncSumWriteRequest(PortContext *port, UnitContext *unit, uint32_t count, void *results,
                               uint32_t writeLength, const void *writeData);
