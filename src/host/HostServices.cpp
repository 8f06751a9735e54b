// The host's callback services. Until command 0 hands over the callback every
// service answers with its fallback: no timer, time stamps and elapsed times of 0.
#include "HostServices.h"

HostCallbackFn HostCallback = nullptr;

namespace {
// One read of the callback per service call, so a concurrent command 0 that
// replaces it cannot leave a half-read address.
HostCallbackFn CurrentCallback() {
  return __atomic_load_n(&HostCallback, __ATOMIC_ACQUIRE);
}
}  // namespace

int16_t HostTimerCreate(int32_t portIndex, HostTimerHandlerFn handler) {
  HostCallbackFn callback = CurrentCallback();
  if (callback == nullptr) return -1;
  return static_cast<int16_t>(callback(kServiceTimerCreate, portIndex, handler));
}

void HostTimerArm(int16_t handle, int32_t periodMs) {
  HostCallbackFn callback = CurrentCallback();
  if (callback != nullptr) callback(kServiceTimerArm, static_cast<int32_t>(handle), periodMs);
}

void HostTimerRelease(int16_t handle) {
  HostCallbackFn callback = CurrentCallback();
  if (callback != nullptr) callback(kServiceTimerRelease, static_cast<int32_t>(handle));
}

uint32_t HostTimeStamp() {
  HostCallbackFn callback = CurrentCallback();
  if (callback == nullptr) return 0;
  return static_cast<uint32_t>(callback(kServiceTimeStamp));
}

uint32_t HostElapsedSince(uint32_t stamp) {
  HostCallbackFn callback = CurrentCallback();
  if (callback == nullptr) return 0;
  return static_cast<uint32_t>(callback(kServiceElapsed, static_cast<int32_t>(0), stamp));
}
