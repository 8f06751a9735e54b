// Local wall-clock time with milliseconds, and a monotonic millisecond clock.
#include <windows.h>

#include "Platform.h"

namespace platform {

LocalTime GetLocalTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

uint64_t MonotonicMs() {
  return GetTickCount64();
}

}  // namespace platform
