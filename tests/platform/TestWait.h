// Generous waits for things other threads do: tests never depend on timing.
#pragma once

#include <cstdint>

#include "Platform.h"

constexpr uint32_t kGenerousWaitMs = 20000;

// Polls `condition` until it holds or 20 s have passed.
template <typename Condition>
bool WaitUntil(Condition condition) {
  uint64_t start = platform::MonotonicMs();
  while (!condition()) {
    if (platform::MonotonicMs() - start > kGenerousWaitMs) return false;
    platform::SleepMs(5);
  }
  return true;
}
