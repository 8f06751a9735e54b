// The item of a read of whole bytes: what a notification's range is made of,
// for tests and the fuzz target that place notifications without a DCB.
#pragma once

#include <cstdint>

#include "CADSSymbol.h"

inline CADSSymbol ReadRangeItem(uint32_t indexGroup, uint32_t byteOffset, uint32_t byteSize) {
  CADSSymbol item;
  item.IndexGroup = indexGroup;
  item.ByteOffset = byteOffset;
  item.BitOffset = 8 * byteOffset;
  item.ByteSize = byteSize;
  item.BitSize = static_cast<int32_t>(8 * byteSize);
  item.Command = 4;
  return item;
}
