// Request items: how a tag read or write names its data in ADS terms.
#include "CADSSymbol.h"

#include <algorithm>

#include "Dcb.h"

namespace {

constexpr uint32_t kInputs = 0xF020;   // %I, input image
constexpr uint32_t kOutputs = 0xF030;  // %Q, output image
constexpr uint32_t kMemory = 0x4020;   // %M, memory area

}  // namespace

// Bytes 256..259 of a data area hold QueuedTime, so a read may use more than 256
// bytes only when the host declares a larger area in DataLength.
uint32_t ReadItemBound(const DCB *dcb) {
  const int32_t declared = std::max<int32_t>(kDcbDataBytes, dcb->DataLength);
  return std::min<uint32_t>(kMaxItemBytes, static_cast<uint32_t>(declared));
}

uint32_t IndexGroupOfType(int32_t unitType) {
  if (unitType >= 0 && unitType <= 3) return kInputs;
  if (unitType >= 4 && unitType <= 7) return kOutputs;
  return kMemory;
}

bool IsTextType(int32_t unitType) {
  return unitType == 1 || unitType == 5 || unitType == 9;
}

BuildItemResult BuildItem(const DCB *dcb, CADSSymbol *item) {
  return BuildItem(dcb, DcbCommand(dcb), item);
}

BuildItemResult BuildItem(const DCB *dcb, int8_t command, CADSSymbol *item) {
  *item = CADSSymbol{};
  item->IndexGroup = IndexGroupOfType(dcb->UnitType);
  item->Type = dcb->UnitType;
  // Products in 32 bits with wrap-around, as the host's 16-bit fields multiply.
  item->BitSize = static_cast<int32_t>(static_cast<uint32_t>(dcb->UnitCount) *
                                       static_cast<uint32_t>(static_cast<int32_t>(dcb->BitWidth)));
  const uint32_t bits = static_cast<uint32_t>(item->BitSize);
  item->ByteSize = bits / 8 + (item->BitSize % 8 != 0 ? 1 : 0);
  const int32_t elementBits = IsTextType(dcb->UnitType) ? 8 : dcb->BitWidth;
  item->BitOffset = static_cast<uint32_t>(dcb->UnitAddress) * static_cast<uint32_t>(elementBits);
  item->ByteOffset = item->BitOffset / 8;
  item->Command = command;
  // A write's data beyond byte 255 was overwritten by QueuedTime when it was
  // queued, so a write never carries more than the 256 data bytes.
  const uint32_t bound = command == 4 ? ReadItemBound(dcb) : kMaxWriteItemBytes;
  if (item->ByteSize > bound) {
    *item = CADSSymbol{};
    return BuildItemResult::TooBig;
  }
  item->Result = 0;
  return BuildItemResult::Ok;
}
