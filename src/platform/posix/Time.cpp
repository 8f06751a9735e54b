// Local wall-clock time with milliseconds, and a monotonic millisecond clock.
#include <time.h>

#include "Platform.h"

namespace platform {

LocalTime GetLocalTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  tm local;
  if (localtime_r(&seconds, &local) == nullptr) return LocalTime{1970, 1, 1, 0, 0, 0, 0};
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return LocalTime{static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                   static_cast<unsigned>(local.tm_mday),        static_cast<unsigned>(local.tm_hour),
                   static_cast<unsigned>(local.tm_min),         static_cast<unsigned>(local.tm_sec),
                   static_cast<unsigned>(now.tv_nsec / 1000000)};
}

uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Fractions of a millisecond are cut off: 5 s and 250999999 ns give 5250. The clock's starting
  // point is arbitrary, so only differences between two readings mean something.
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
}

}  // namespace platform
