// The unit record: one ADS device (an ADS port of the port's target NetId).
// The host allocates the port's array of these records; its element size is
// declared in DriverInfo.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct AdsVersion {
  uint8_t version;
  uint8_t revision;
  uint16_t build;
};

struct UnitContext {
  int32_t DeviceOnline;      // 1 while the work cycle takes the device as reachable
  int32_t DeviceFailed;      // 1 after a failed device-information read or exchange
  uint8_t TargetNetId[6];    // copy of the port's TargetNetId
  uint16_t TargetAmsPort;    // the unit's ADS port; with TargetNetId the 8-byte AMS address
  AdsVersion adsVersion;     // from Read Device Info
  char DeviceName[256];      // from Read Device Info (first 16 bytes)
  char UnitName[256];        // from the unit open
  int32_t InUse;             // 0 free, 1 taken (set last)
  uint8_t ControlQueue[10];  // host queue head
  uint8_t DataQueue[10];     // host queue head
  // 1 once the device refused a sum write as a whole (it takes none): its
  // writes go out as plain writes until the next connect. Connection thread only.
  int32_t NoSumWrite;
};

static_assert(sizeof(UnitContext) == 560, "unit record size");
static_assert(offsetof(UnitContext, TargetAmsPort) == offsetof(UnitContext, TargetNetId) + 6,
              "the 8-byte AMS address");
