// Writes narrower than whole bytes: read the bytes, merge the host's bits, write back.
#pragma once

#include <cstdint>

struct PortContext;
struct UnitContext;
struct CADSSymbol;

bool ReadBeforeWrite(PortContext *port, UnitContext *unit, CADSSymbol *item, const uint8_t *writeBuffer,
                     uint8_t *readBuffer);
// Places bitSize host bits (bit i = bit i%8 of byte i/8 of hostBits) at bit startBit
// of deviceBytes, keeping every other bit.
void MergeBits(uint8_t *deviceBytes, uint32_t byteSize, uint32_t startBit, const uint8_t *hostBits,
               int32_t bitSize);
