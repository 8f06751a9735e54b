// The host's callback services, with their fallbacks while no callback is set.
#pragma once

#include "HostAbi.h"

// Set by command 0; null until then.
extern HostCallbackFn HostCallback;

// Service 0: a timer whose handler the host calls with the port index; -1 when refused.
int16_t HostTimerCreate(int32_t portIndex, HostTimerHandlerFn handler);
// Service 1: run the handler once after periodMs.
void HostTimerArm(int16_t handle, int32_t periodMs);
// Service 3: release the timer.
void HostTimerRelease(int16_t handle);
// Service 4: the host's time stamp in ms (0 without a callback).
uint32_t HostTimeStamp();
// Service 5: ms elapsed since stamp (0 without a callback).
uint32_t HostElapsedSince(uint32_t stamp);
