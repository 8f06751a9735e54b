// One item of a work cycle's batch: a tag read or write in ADS terms.
#pragma once

#include <cstdint>

#include "HostAbi.h"

constexpr uint32_t kMaxItemBytes = 1024;
// A write carries at most the 256 data bytes in front of QueuedTime.
constexpr uint32_t kMaxWriteItemBytes = kDcbDataBytes;

struct CADSSymbol {
  uint32_t IndexGroup = 0;
  uint32_t BitOffset = 0;
  uint32_t ByteOffset = 0;
  int32_t Type = 0;
  int32_t BitSize = 0;
  uint32_t ByteSize = 0;
  int32_t Command = 0;
  int32_t Result = 0;
};

// Index group of a data type 0..11.
uint32_t IndexGroupOfType(int32_t unitType);
// True for the text types 1, 5 and 9.
bool IsTextType(int32_t unitType);

enum class BuildItemResult { Ok, TooBig };
// Builds the item of a read or write DCB whose UnitType is 0..11.
BuildItemResult BuildItem(const DCB *dcb, CADSSymbol *item);
// The same for a command the caller has already read from the DCB, so that the
// item agrees with the caller's decision even if a cancel rewrites Cmd meanwhile.
BuildItemResult BuildItem(const DCB *dcb, int8_t command, CADSSymbol *item);
// The largest read item a DCB's data area holds: min(1024, max(256, DataLength)).
uint32_t ReadItemBound(const DCB *dcb);
