// Opening a unit: one unit record per distinct ADS port of the port's target.
#include "Units.h"

#include <cstddef>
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

constexpr long kMaxAdsPort = 65535;

// The unit address as an ADS port: leading blanks, then decimal digits up to
// the first character that is not one. -1 when it does not start with a digit
// (a sign included) or when the number is above 65535.
long ReadAdsPort(const char *text) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return -1;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > kMaxAdsPort) return -1;
  }
  return value;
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

  const long adsPort = ReadAdsPort(address);
  if (adsPort < 0) {
    Trace(port, kTraceFail, nullptr, 0, "OpenUnit: unit address '%.255s' is not an ADS port", address);
    DoReply(port, dcb, kErrBadUnitAddress);
    return;
  }
  int index;
  {
    // Two opens at the same moment must not take the same free record, nor make
    // two records for one ADS port.
    platform::LockGuard guard(Lock(port));
    index = FindOrTakeUnit(port, adsPort, name);
  }
  if (index < 0) {
    Trace(port, kTraceFail, nullptr, 0, "OpenUnit: no free unit record for ADS port %ld", adsPort);
    DoReply(port, dcb, kErrUnitsFull);
    return;
  }
  dcb->UnitIndex = static_cast<int16_t>(index);
  AppendDCB(dcb);
}
