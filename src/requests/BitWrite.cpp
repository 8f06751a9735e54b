// Writes narrower than whole bytes: read the bytes that hold the bits, merge the
// host's bits into them, write them back.
#include "BitWrite.h"

#include <algorithm>

#include "AdsCommands.h"
#include "CADSSymbol.h"
#include "DeviceAnswers.h"
#include "Trace.h"

void MergeBits(uint8_t *deviceBytes, uint32_t byteSize, uint32_t startBit, const uint8_t *hostBits,
               int32_t bitSize) {
  if (bitSize <= 0) return;
  // Bits from startBit up to end, and never past the bytes read.
  const uint64_t end = std::min(uint64_t{startBit} + static_cast<uint64_t>(bitSize), uint64_t{8} * byteSize);
  const uint32_t first = startBit / 8;
  const uint32_t shift = startBit % 8;
  const uint32_t lastHost = static_cast<uint32_t>(bitSize - 1) / 8;  // the last host byte with bits to place
  // Device byte first + j takes the low bits of host byte j moved up by shift
  // and, below them, the high bits of host byte j - 1; a mask keeps the device
  // bits outside [startBit, end).
  for (uint64_t b = first; 8 * b < end; ++b) {
    const uint32_t j = static_cast<uint32_t>(b - first);
    uint32_t bits = j <= lastHost ? uint32_t{hostBits[j]} << shift : 0u;
    if (shift != 0 && j > 0) bits |= uint32_t{hostBits[j - 1]} >> (8 - shift);
    const uint64_t low = std::max(8 * b, uint64_t{startBit});
    const uint64_t high = std::min(8 * b + 8, end);
    const uint32_t mask = ((1u << (high - low)) - 1u) << (low - 8 * b);
    deviceBytes[b] = static_cast<uint8_t>((deviceBytes[b] & ~mask) | (bits & mask));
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
