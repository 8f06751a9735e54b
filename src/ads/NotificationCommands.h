// Add Device Notification (6) and Delete Device Notification (7), as thin
// callers of AdsSyncReqTcp like the other ADS commands.
#pragma once

#include <cstdint>

struct PortContext;
struct UnitContext;

// Asks the unit's device to send the `length` bytes at (indexGroup,
// indexOffset) when they change, checked every cycleTimeMs, at the latest
// after maxDelayMs. On 0, *handle holds the device's notification handle.
int32_t AdsSyncAddDeviceNotificationRequest(PortContext *port, UnitContext *unit, uint32_t indexGroup,
                                            uint32_t indexOffset, uint32_t length, uint32_t transmissionMode,
                                            uint32_t maxDelayMs, uint32_t cycleTimeMs, uint32_t *handle);
int32_t AdsSyncDelDeviceNotificationRequest(PortContext *port, UnitContext *unit, uint32_t handle);
