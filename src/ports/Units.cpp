// Opening a unit: one unit record per distinct ADS port of the port's target.
#include "Units.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Driver.h"
#include "PortContext.h"
#include "Queues.h"
#include "Trace.h"

namespace {

constexpr int kUnitNameChars = 255;

// The unit's record index, or -1 when no record is free and none holds the ADS port.
int FindOrTakeUnit(PortContext *port, long adsPort, const char *name) {
  int freeIndex = -1;
  for (int i = 0; i < port->UnitSlots; ++i) {
    UnitContext *unit = UnitAt(port, i);
    const int32_t inUse = AtomicLoad(unit->InUse);
    if (inUse == 0 && freeIndex < 0) freeIndex = i;
    if (inUse == 1 && unit->TargetAmsPort == adsPort) return i;
  }
  if (freeIndex < 0) return -1;
  UnitContext *unit = UnitAt(port, freeIndex);
  // Every field but InUse is cleared: InUse is 0 already, and the connection
  // thread and the request timer read it atomically at any time.
  unsigned char *bytes = reinterpret_cast<unsigned char *>(unit);
  constexpr size_t inUseAt = offsetof(UnitContext, InUse);
  constexpr size_t afterInUse = inUseAt + sizeof unit->InUse;
  std::memset(bytes, 0, inUseAt);
  std::memset(bytes + afterInUse, 0, sizeof *unit - afterInUse);
  CopyBounded(unit->UnitName, name != nullptr ? name : "", kUnitNameChars);
  std::memcpy(unit->TargetNetId, port->TargetNetId, sizeof unit->TargetNetId);
  unit->TargetAmsPort = static_cast<uint16_t>(adsPort & 0xFFFF);
  AtomicStore(unit->InUse, static_cast<int32_t>(1));
  return freeIndex;
}

}  // namespace

void OpenUnit(DCB *dcb) {
  PortContext *port = PortLookup(dcb->PortIndex);
  if (port == nullptr) {
    DoReply(port, dcb, kErrBadPort);
    return;
  }
  const UnitOpenRecord *record = static_cast<const UnitOpenRecord *>(dcb->DataArea);
  const char *address = record != nullptr && record->UnitAddress != nullptr ? record->UnitAddress : "";
  const char *name = record != nullptr ? record->UnitName : nullptr;

  char *end = nullptr;
  const long adsPort = std::strtol(address, &end, 10);
  if (end == address) {
    Trace(port, kTraceFail, nullptr, 0, "OpenUnit: unit address '%.255s' is not a number", address);
    DoReply(port, dcb, kErrBadUnitAddress);
    return;
  }
  const int index = FindOrTakeUnit(port, adsPort, name);
  if (index < 0) {
    Trace(port, kTraceFail, nullptr, 0, "OpenUnit: no free unit record for ADS port %ld", adsPort);
    DoReply(port, dcb, kErrUnitsFull);
    return;
  }
  dcb->UnitIndex = static_cast<int16_t>(index);
  AppendDCB(dcb);
}
