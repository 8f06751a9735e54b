// Writes narrower than whole bytes: read the bytes that hold the bits, merge the
// host's bits into them, write them back.
#include "BitWrite.h"

#include "AdsCommands.h"
#include "CADSSymbol.h"
#include "DeviceAnswers.h"
#include "Trace.h"

void MergeBits(uint8_t *deviceBytes, uint32_t byteSize, uint32_t startBit, const uint8_t *hostBits,
               int32_t bitSize) {
  for (int32_t i = 0; i < bitSize; ++i) {
    const uint32_t at = startBit + static_cast<uint32_t>(i);
    if (at >= 8 * byteSize) break;  // never past the bytes read
    const bool set = (hostBits[i / 8] >> (i % 8)) & 1;
    const uint8_t mask = static_cast<uint8_t>(1u << (at % 8));
    deviceBytes[at / 8] = set ? static_cast<uint8_t>(deviceBytes[at / 8] | mask)
                              : static_cast<uint8_t>(deviceBytes[at / 8] & ~mask);
  }
}

// The bytes read and written back cover every bit from the start bit to the last
// host bit: ceil((s + BitSize) / 8) bytes from ByteOffset. A one-bit write, or bits
// inside one byte, read ByteSize bytes; bits that cross a byte boundary widen the
// read by one byte, so each host bit lands in a byte that was read.
bool ReadBeforeWrite(PortContext *port, UnitContext *unit, CADSSymbol *item, const uint8_t *writeBuffer,
                     uint8_t *readBuffer) {
  const uint32_t startBit = item->BitOffset % 8;
  const uint32_t size = ReadBeforeWriteSize(*item);
  Trace(port, kTraceWrite, nullptr, 0,
        "DCB read-before-write req, Grp:%d, Offs:%d (bits), Type:%d, Size:%d (bits)",
        static_cast<int>(item->IndexGroup), static_cast<int>(item->BitOffset), item->Type, item->BitSize);
  int32_t code = AdsSyncReadRequest(port, unit, item->IndexGroup, item->ByteOffset, size, readBuffer);
  if (code != 0) {
    Trace(port, kTraceWrite | kTraceFail, nullptr, 0,
          "DCB read-before-write req: AdsSyncReadRequest failed, error code %d", code);
    return false;
  }
  Trace(port, kTraceWrite, nullptr, 0,
        "DCB single write req, Grp:%d, Offs:%d (bits), Type:%d, Size:%d (bits)",
        static_cast<int>(item->IndexGroup), static_cast<int>(item->BitOffset), item->Type, item->BitSize);
  MergeBits(readBuffer, size, startBit, writeBuffer, item->BitSize);
  code = AdsSyncWriteRequest(port, unit, item->IndexGroup, item->ByteOffset, size, readBuffer);
  if (code != 0) {
    Trace(port, kTraceWrite | kTraceFail, nullptr, 0,
          "DCB single write req: AdsSyncWriteRequest failed, error code %d", code);
    return false;
  }
  return true;
}
