// The two notification commands. Their answers are taken whole (the result and,
// for an add, the handle), so the receive thread's hand-over needs no rule of
// its own for them.
#include "NotificationCommands.h"

#include "AmsTcp.h"
#include "LittleEndian.h"
#include "NotificationStream.h"
#include "PortContext.h"

int32_t AdsSyncAddDeviceNotificationRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup,
                                            uint32_t indexOffset, uint32_t length, uint32_t transmissionMode,
                                            uint32_t maxDelayMs, uint32_t cycleTimeMs, uint32_t *handle) {
  *handle = 0;
  if (AtomicLoad(port->sdPLC) == platform::kNoSocket) return kAdsErrAborted;
  uint8_t request[kAddNotificationRequestSize];
  PutAddNotificationRequest(request, indexGroup, indexOffset, length, transmissionMode, maxDelayMs,
                            cycleTimeMs);
  uint8_t answer[8] = {};
  const int32_t result = AdsSyncReqTcp(port, unit, kAdsCmdAddDeviceNotification, request, sizeof request,
                                       nullptr, 0, answer, sizeof answer, nullptr);
  if (result == 0) *handle = GetLe32(answer + 4);
  return result;
}

int32_t AdsSyncDelDeviceNotificationRequest(PortContext *port, UnitContext *unit, uint32_t handle) {
  if (AtomicLoad(port->sdPLC) == platform::kNoSocket) return kAdsErrAborted;
  uint8_t request[4];
  PutLe32(request, handle);
  return AdsSyncReqTcp(port, unit, kAdsCmdDelDeviceNotification, request, sizeof request, nullptr, 0, nullptr,
                       0, nullptr);
}
